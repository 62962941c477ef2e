#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvonic::outbound::smux::mux {

// The published smux framing, version 1, written here because no C++ library offers it. Every
// frame opens with an 8-byte header: version, command, data length and stream id. Unlike the
// rest of the core's wire formats, length and stream id are little-endian, as the reference
// implementation writes them.
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxFrameData = 0xffff;

enum class Command : std::uint8_t {
  Syn = 0,  // stream open
  Fin = 1,  // end of the sender's data on the stream
  Psh = 2,  // data
  Nop = 3,  // keep-alive
};

struct FrameHeader {
  std::uint8_t version = kVersion;
  std::uint8_t command = 0;
  std::uint16_t length = 0;
  std::uint32_t stream_id = 0;

  bool operator==(const FrameHeader&) const = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

inline HeaderBytes encode_header(const FrameHeader& h) {
  return {h.version,
          h.command,
          static_cast<std::uint8_t>(h.length),
          static_cast<std::uint8_t>(h.length >> 8),
          static_cast<std::uint8_t>(h.stream_id),
          static_cast<std::uint8_t>(h.stream_id >> 8),
          static_cast<std::uint8_t>(h.stream_id >> 16),
          static_cast<std::uint8_t>(h.stream_id >> 24)};
}

inline FrameHeader decode_header(std::span<const std::uint8_t, kHeaderSize> b) {
  return {b[0], b[1], static_cast<std::uint16_t>(b[2] | b[3] << 8),
          static_cast<std::uint32_t>(b[4]) | static_cast<std::uint32_t>(b[5]) << 8 |
              static_cast<std::uint32_t>(b[6]) << 16 | static_cast<std::uint32_t>(b[7]) << 24};
}

}  // namespace tarvonic::outbound::smux::mux
