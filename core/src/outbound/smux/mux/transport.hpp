#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "outbound/tls/received_records.hpp"

namespace tarvonic::outbound::smux::mux {

// The byte stream a multiplexer runs on. The session calls it from its own strand only: one
// read and one write may be pending at a time, and close cancels both.
class Transport {
 public:
  virtual ~Transport() = default;
  // Some bytes; 0 only at a clean end of the peer's data.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  virtual boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> buf) = 0;
  virtual void close() = 0;
};

// A transport over any Asio stream whose lowest layer is a socket (TCP, TLS over TCP).
template <class Stream>
class AsioTransport final : public Transport {
 public:
  explicit AsioTransport(Stream stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto [ec, n] =
        co_await stream_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(Error::from_code(ec));
    // Over TLS, the records that came in with this one as well.
    if constexpr (std::is_same_v<decltype(stream_.native_handle()), SSL*>) {
      n += tls::take_received(stream_.native_handle(), buf.subspan(n));
    }
    co_return n;
  }

  boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> buf) override {
    auto [ec, n] =
        co_await boost::asio::async_write(stream_, boost::asio::buffer(buf.data(), buf.size()),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return fail(Error::from_code(ec));
    co_return Result<void>{};
  }

  void close() override {
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }

 private:
  Stream stream_;
};

}  // namespace tarvonic::outbound::smux::mux
