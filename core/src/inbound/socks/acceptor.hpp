#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "app/listen_addr.hpp"
#include "common/error.hpp"
#include "inbound/socks/socks_server.hpp"

namespace tarvonic::inbound::socks {

inline constexpr const char* kAcceptorTarget = "tarvonic::proxy::socks::acceptor";
inline constexpr const char* kUnsupportedVersion = "unsupported socks version";

class SocksTcpAcceptor {
 public:
  // Binds, then accepts for ever; returns only with an error.
  static awaitable<Result<void>> run(std::shared_ptr<const SocksServer> server,
                                     app::ServerAddr listen);

  // Tells SOCKS4 from SOCKS5 by the first byte and serves the client.
  static awaitable<Result<void>> handle_client(boost::asio::ip::tcp::socket socket, SocketAddr peer,
                                               std::shared_ptr<const SocksServer> server,
                                               std::optional<app::ServerAddr> udp_bind_addr);

 private:
  // Takes the clients of one of the `listeners` listening sockets until stopped.
  static awaitable<Result<void>> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                             std::size_t listeners,
                                             std::shared_ptr<const SocksServer> server,
                                             std::optional<app::ServerAddr> udp_addr);
};

// Where a UDP ASSOCIATE reply sends the client, and where the relay listens.
std::optional<app::ServerAddr> udp_bind_addr(const SocksServer& server,
                                             const app::ServerAddr& listen);

}  // namespace tarvonic::inbound::socks
