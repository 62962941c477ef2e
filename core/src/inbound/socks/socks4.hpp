#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "inbound/listener/buffered_reader.hpp"
#include "inbound/listener/tcp_stream.hpp"
#include "inbound/socks/handshake_deadline.hpp"
#include "inbound/socks/socks_server.hpp"

namespace tarvonic::inbound::socks {

inline constexpr const char* kSocks4Target = "tarvonic::proxy::socks::socks4";
inline constexpr const char* kSocks4Inbound = "SOCKS4";
inline constexpr std::size_t kSocks4ReadBuffer = 8192;

// Serves one SOCKS4 or SOCKS4a client whose first byte (4) has not been consumed.
awaitable<Result<void>> handle_socks4(inbound::listener::TcpStream& stream, const SocketAddr& peer,
                                      const SocksServer& server, HandshakeDeadline& deadline);

}  // namespace tarvonic::inbound::socks
