#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "inbound/listener/buffered_reader.hpp"
#include "inbound/listener/tcp_stream.hpp"
#include "inbound/socks/handshake_deadline.hpp"
#include "inbound/socks/socks_server.hpp"

namespace tarvonic::inbound::socks {

inline constexpr const char* kSocks4Target = "tarvonic::proxy::socks::socks4";
inline constexpr const char* kSocks4Inbound = "SOCKS4";
inline constexpr std::size_t kSocks4ReadBuffer = 8192;

// Serves one SOCKS4 or SOCKS4a client; `first` holds what was read of it already, starting with
// its version byte (4).
awaitable<Result<void>> handle_socks4(inbound::listener::TcpStream& stream, const SocketAddr& peer,
                                      const SocksServer& server, HandshakeDeadline& deadline,
                                      std::vector<std::uint8_t> first);

}  // namespace tarvonic::inbound::socks
