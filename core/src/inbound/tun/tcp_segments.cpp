#include "inbound/tun/tcp_segments.hpp"

#include <algorithm>
#include <cstring>

#include "inbound/tun/ip_packet.hpp"

namespace tarvonic::inbound::tun {

namespace {

// Where the parts of one candidate segment lie; empty when it cannot join any run.
struct Segment {
  const std::uint8_t* data = nullptr;
  std::size_t ip_len = 0;
  std::size_t header_len = 0;
  std::size_t payload = 0;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
};

// A plain data segment over IPv4 without options or fragmentation, carrying some payload, with
// nothing but an acknowledgement and perhaps a push among its flags.
bool parse(const std::vector<std::uint8_t>& p, Segment& s) {
  if (p.size() < kIpv4HeaderLen + kTcpHeaderLen || p[0] != 0x45 || p[9] != kProtoTcp) return false;
  if (load_be16(p.data() + 2) != p.size() || (load_be16(p.data() + 6) & 0x3fff) != 0) return false;
  const std::uint8_t* tcp = p.data() + kIpv4HeaderLen;
  std::size_t tcp_len = (tcp[12] >> 4) * 4u;
  if (tcp_len < kTcpHeaderLen || kIpv4HeaderLen + tcp_len >= p.size()) return false;
  std::uint8_t flags = tcp[13];
  if ((flags & ~kTcpFlagPsh) != kTcpFlagAck) return false;
  s.data = p.data();
  s.ip_len = kIpv4HeaderLen;
  s.header_len = kIpv4HeaderLen + tcp_len;
  s.payload = p.size() - s.header_len;
  s.flags = flags;
  s.seq = load_be32(tcp + 4);
  return true;
}

// Same connection, acknowledgement, window and options; same IP fields but length, ID and
// checksum.
bool alike(const Segment& a, const Segment& b) {
  if (a.header_len != b.header_len) return false;
  const std::uint8_t* x = a.data;
  const std::uint8_t* y = b.data;
  if (x[1] != y[1] || x[6] != y[6] || x[8] != y[8]) return false;  // TOS, DF, TTL
  if (std::memcmp(x + 12, y + 12, 8) != 0) return false;           // addresses
  if (std::memcmp(x + 20, y + 20, 4) != 0) return false;           // ports
  if (std::memcmp(x + 28, y + 28, 4) != 0) return false;           // acknowledgement
  if (std::memcmp(x + 34, y + 34, 2) != 0) return false;           // window
  return std::memcmp(x + 40, y + 40, a.header_len - 40) == 0;      // options
}

}  // namespace

SegmentRun segment_run(std::span<const std::vector<std::uint8_t>> packets, std::size_t max_len) {
  SegmentRun run;
  Segment first;
  if (packets.empty() || !parse(packets[0], first) || (first.flags & kTcpFlagPsh) != 0) return run;
  Segment prev = first;
  std::size_t total = packets[0].size();
  std::size_t count = 1;
  for (; count < packets.size(); ++count) {
    Segment next;
    if (!parse(packets[count], next) || !alike(first, next)) break;
    // Every segment but the last is full; the push flag ends a run.
    if (prev.payload != first.payload || next.payload > first.payload) break;
    if (next.seq != prev.seq + static_cast<std::uint32_t>(prev.payload)) break;
    if (total + next.payload > max_len) break;
    total += next.payload;
    prev = next;
    if ((next.flags & kTcpFlagPsh) != 0) {
      ++count;
      break;
    }
  }
  if (count < 2) return run;
  run.count = count;
  run.ip_header_len = first.ip_len;
  run.header_len = first.header_len;
  run.segment_size = first.payload;
  run.total_len = total;
  return run;
}

std::array<std::uint8_t, kMaxJoinedHeader> joined_header(
    std::span<const std::vector<std::uint8_t>> packets, const SegmentRun& run) {
  std::array<std::uint8_t, kMaxJoinedHeader> h{};
  std::memcpy(h.data(), packets[0].data(), run.header_len);
  std::uint8_t* ip = h.data();
  std::uint8_t* tcp = ip + run.ip_header_len;
  store_be16(ip + 2, static_cast<std::uint16_t>(run.total_len));
  store_be16(ip + 10, 0);
  store_be16(ip + 10, checksum_finish(
                          checksum_add(0, std::span<const std::uint8_t>(ip, run.ip_header_len))));
  tcp[13] = packets[run.count - 1][run.ip_header_len + 13];
  const auto tcp_len = static_cast<std::uint16_t>(run.total_len - run.ip_header_len);
  std::array<std::uint8_t, 4> tail{0, kProtoTcp, static_cast<std::uint8_t>(tcp_len >> 8),
                                   static_cast<std::uint8_t>(tcp_len)};
  std::uint32_t sum = checksum_add(0, std::span<const std::uint8_t>(ip + 12, 8));
  sum = checksum_add(sum, tail);
  // Folded, not complemented: the kernel adds the rest and complements it.
  store_be16(tcp + 16, static_cast<std::uint16_t>(~checksum_finish(sum)));
  return h;
}

}  // namespace tarvonic::inbound::tun
