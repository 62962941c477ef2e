#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "proxy/inbound/tcp_stream.hpp"
#include "proxy/socks/buffered_reader.hpp"
#include "proxy/socks/handshake_deadline.hpp"
#include "proxy/socks/socks_server.hpp"

namespace tarvonic::proxy::socks {

inline constexpr const char* kSocks4Target = "tarvonic::proxy::socks::socks4";
inline constexpr const char* kSocks4Inbound = "SOCKS4";
inline constexpr std::size_t kSocks4ReadBuffer = 8192;

// Serves one SOCKS4 or SOCKS4a client whose first byte (4) has not been consumed.
awaitable<Result<void>> handle_socks4(proxy::inbound::TcpStream& stream, const SocketAddr& peer,
                                      const SocksServer& server, HandshakeDeadline& deadline);

}  // namespace tarvonic::proxy::socks
