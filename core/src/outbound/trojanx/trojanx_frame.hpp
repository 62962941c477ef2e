#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "outbound/outbound.hpp"
#include "outbound/trojanx/trojanx_params.hpp"
#include "session/address.hpp"

namespace tarvonic::outbound::trojanx {

// Every trojanx frame on a stream opens with these five bytes.
inline constexpr std::string_view kTrojanxTag = "foliv";
inline constexpr std::size_t kFrameHeadLen = 7;
inline constexpr std::string_view kInvalidTrojanxHeader = "invalid trojanx header";

// Tag, params length and params; with `payload_len`, also the 16-bit payload length of a
// datagram (the payload itself follows separately). Params or payload over 65535 bytes cannot
// be framed and are refused.
Result<Bytes> encode_trojanx_frame(const TrojanxParams& params,
                                   std::optional<std::size_t> payload_len = std::nullopt);

// Reads the 7-byte head, checks the tag, reads and decodes the params.
boost::asio::awaitable<Result<TrojanxParams>> read_trojanx_frame(ProxyStream& stream);

// Length of the params that follow a frame head, or the "invalid trojanx header" error.
Result<std::uint16_t> parse_frame_head(std::span<const std::uint8_t, kFrameHeadLen> head);

// The per-session values that every session-mode datagram carries.
struct SessionDatagramHeader {
  std::uint32_t session_id = 0;
  std::uint8_t route = 0;
  std::uint32_t line = 0;  // the low 24 bits are sent
  std::optional<boost::asio::ip::address_v4> outbound_addr;
};

// One session-mode datagram: the target in SOCKS5 form, the extension block and the payload.
// A domain over 255 bytes cannot be written.
Result<Bytes> encode_session_datagram(const Address& target, const SessionDatagramHeader& header,
                                      std::span<const std::uint8_t> payload);

// A SOCKS5 address at the start of `data`: the address and how many bytes it took.
Result<std::pair<Address, std::size_t>> parse_socks5_addr(std::span<const std::uint8_t> data);

}  // namespace tarvonic::outbound::trojanx
