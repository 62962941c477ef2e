#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "proxy/outbound.hpp"

namespace tarvonic::dispatcher {

// An accepted TCP connection behind the stream interface, so that the inbounds hand their
// connections to the dispatcher the same way as streams of their own. Shutdown ends the write
// side only.
class TcpStream final : public proxy::ProxyStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  proxy::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  proxy::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override;
  proxy::awaitable<Result<void>> flush() override;
  proxy::awaitable<Result<void>> shutdown() override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace tarvonic::dispatcher
