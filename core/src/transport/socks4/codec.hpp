#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "outbound/outbound.hpp"
#include "session/address.hpp"
#include "transport/socks4/error.hpp"

namespace tarvonic::transport::socks4 {

using boost::asio::awaitable;

inline constexpr std::uint8_t kVersion = 4;
// Bounds of our own: the protocol sets none, and a client could stream bytes for ever.
inline constexpr std::size_t kMaxUserIdLen = 255;
inline constexpr std::size_t kMaxHostLen = 255;

enum class Socks4Command : std::uint8_t { Connect = 1, Bind = 2 };

struct HandshakeRequest {
  Socks4Command cd = Socks4Command::Connect;
  Address dst;
  std::vector<std::uint8_t> user_id;
  std::string trace() const;
};

struct HandshakeResponse {
  Socks4ResultCode cd{Socks4ResultCode::kRequestGranted};
  std::string trace() const;
};

// Reads byte by byte up to the NULs; callers put a read buffer in front of the socket.
awaitable<std::expected<HandshakeRequest, Socks4Error>> read_socks4_request(
    outbound::ProxyStream& stream);
awaitable<Result<void>> write_socks4_reply(outbound::ProxyStream& stream, Socks4ResultCode code);

// Whether a failed read is an early end of the stream, which the server ends quietly on.
bool is_early_eof(const Socks4Error& e);

}  // namespace tarvonic::transport::socks4
