#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvonic::inbound::tun {

// The largest IPv4 packet, and so the most that one joined packet carries.
inline constexpr std::size_t kMaxJoinedPacket = 65535;
// An IPv4 header without options and a TCP header with the most options.
inline constexpr std::size_t kMaxJoinedHeader = 20 + 60;

// A run of TCP/IPv4 segments at the front of a batch that the device may take as one packet,
// cut back into segments (or delivered whole) by the kernel: segments of one connection in
// sequence, all but the last full-sized, alike in every header field but sequence and length.
struct SegmentRun {
  std::size_t count = 1;  // packets from the front of the batch; 1 when none joins
  std::size_t ip_header_len = 0;
  std::size_t header_len = 0;    // IP and TCP headers of each
  std::size_t segment_size = 0;  // payload bytes of each but the last
  std::size_t total_len = 0;     // of the joined packet
};

// The longest run at the front of `packets`, within `max_len` bytes.
SegmentRun segment_run(std::span<const std::vector<std::uint8_t>> packets,
                       std::size_t max_len = kMaxJoinedPacket);

// The headers of the joined packet: the first segment's, with the total length, the IP
// checksum and the last segment's push flag, and the TCP checksum field holding the sum of the
// pseudo-header, which the kernel completes over the payload.
std::array<std::uint8_t, kMaxJoinedHeader> joined_header(
    std::span<const std::vector<std::uint8_t>> packets, const SegmentRun& run);

}  // namespace tarvonic::inbound::tun
