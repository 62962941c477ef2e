/*
 * Declares the handler for a single SOCKS5 client connection. It keeps no state of its own: the
 * socket, shared settings, handshake deadline and bytes already read all come in as arguments.
 */
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "app/listen_addr.hpp"
#include "common/error.hpp"
#include "inbound/listener/buffered_reader.hpp"
#include "inbound/listener/tcp_stream.hpp"
#include "inbound/socks/handshake_deadline.hpp"
#include "inbound/socks/socks_server.hpp"

namespace tarvonic::inbound::socks {

// The UDP relay logs under this target too, so a change here also moves its lines.
inline constexpr const char* kSocks5Target = "tarvonic::proxy::socks::socks5";
// The UDP relay gives its manager association::kSocks5Inbound, not this constant.
inline constexpr const char* kSocks5Inbound = "SOCKS5";
inline constexpr const char* kNoAuthSupported =
    "currently tarvonic does not support authentication";

class Socks5TcpHandler {
 public:
  // Serves one SOCKS5 client; `first` holds what was read of it already, starting with its
  // version byte (5).
  static awaitable<Result<void>> handle(inbound::listener::TcpStream& socket,
                                        const SocketAddr& peer, const SocksServer& server,
                                        const std::optional<app::ServerAddr>& udp_bind_addr,
                                        HandshakeDeadline& deadline,
                                        std::vector<std::uint8_t> first);

  static bool check_user(const SocksServer& server, const std::string& user,
                         const std::string& password);
};

}  // namespace tarvonic::inbound::socks
