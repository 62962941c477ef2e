// Runs of the stack's TCP segments joined into one packet for the device: which segments join,
// and that the joined packet's headers are what the kernel needs to cut it up again.
#include "inbound/tun/tcp_segments.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "inbound/tun/ip_packet.hpp"

namespace tarvonic {
namespace {

using inbound::tun::checksum_add;
using inbound::tun::checksum_finish;
using inbound::tun::joined_header;
using inbound::tun::segment_run;
using Packet = std::vector<std::uint8_t>;

constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kFin = 0x01;
constexpr std::size_t kMss = 1460;

void put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// The TCP checksum over the pseudo-header and the segment, with its own field counted: 0 when
// the packet is sound.
std::uint16_t tcp_checksum_rest(const Packet& p) {
  std::uint32_t sum = checksum_add(0, std::span(p).subspan(12, 8));
  std::size_t len = p.size() - 20;
  std::uint8_t tail[4] = {0, 6, static_cast<std::uint8_t>(len >> 8),
                          static_cast<std::uint8_t>(len)};
  sum = checksum_add(sum, tail);
  sum = checksum_add(sum, std::span(p).subspan(20));
  return checksum_finish(sum);
}

// A data segment as the stack sends it: IPv4 without options, checksums filled in; payload
// bytes follow the sequence number, so that a joined packet shows where each byte came from.
Packet segment(std::uint32_t seq, std::size_t payload, std::uint8_t flags = kAck,
               std::size_t options = 0) {
  Packet p(40 + options + payload);
  std::uint8_t* ip = p.data();
  ip[0] = 0x45;
  put16(ip + 2, p.size());
  put16(ip + 4, seq & 0xffff);  // identification differs per packet
  ip[8] = 64;
  ip[9] = 6;
  std::uint8_t src[4] = {198, 18, 0, 9}, dst[4] = {10, 0, 0, 2};
  std::memcpy(ip + 12, dst, 4);
  std::memcpy(ip + 16, src, 4);
  put16(ip + 10, checksum_finish(checksum_add(0, std::span(p).first(20))));
  std::uint8_t* tcp = ip + 20;
  put16(tcp, 443);
  put16(tcp + 2, 50000);
  put32(tcp + 4, seq);
  put32(tcp + 8, 777);
  tcp[12] = static_cast<std::uint8_t>(((20 + options) / 4) << 4);
  tcp[13] = flags;
  put16(tcp + 14, 4096);
  for (std::size_t i = 0; i < options; ++i) tcp[20 + i] = 1;  // no-op options
  for (std::size_t i = 0; i < payload; ++i)
    p[40 + options + i] = static_cast<std::uint8_t>(seq + i);
  put16(tcp + 16, tcp_checksum_rest(p));
  return p;
}

// `n` full segments from sequence 1000, then whatever `tail` adds.
std::vector<Packet> stream(
    std::size_t n,
    const std::function<void(std::vector<Packet>&)>& tail = [](std::vector<Packet>&) {}) {
  std::vector<Packet> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(segment(1000 + i * kMss, kMss));
  tail(v);
  return v;
}

TEST(TcpSegmentsTest, WhichSegmentsJoin) {
  const std::uint32_t next = 1000 + 3 * kMss;
  struct Case {
    std::string name;
    std::vector<Packet> packets;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"full segments and a short last one",
       stream(3, [&](auto& v) { v.push_back(segment(next, 100)); }), 4},
      {"a push ends the run after it",
       stream(2,
              [&](auto& v) {
                v.push_back(segment(1000 + 2 * kMss, kMss, kAck | kPsh));
                v.push_back(segment(next, kMss));
              }),
       3},
      {"a short segment ends the run after it",
       stream(2,
              [&](auto& v) {
                v.push_back(segment(1000 + 2 * kMss, 500));
                v.push_back(segment(1000 + 2 * kMss + 500, 500));
              }),
       3},
      {"a gap in the sequence", stream(2, [&](auto& v) { v.push_back(segment(next + 1, kMss)); }),
       2},
      {"a retransmission", stream(2, [&](auto& v) { v.push_back(segment(1000, kMss)); }), 2},
      {"a finish is sent alone",
       stream(2, [&](auto& v) { v.push_back(segment(1000 + 2 * kMss, 10, kAck | kFin)); }), 2},
      {"other options", stream(2, [&](auto& v) { v.push_back(segment(next, kMss, kAck, 4)); }), 2},
      {"another acknowledgement",
       stream(2,
              [&](auto& v) {
                v.push_back(segment(1000 + 2 * kMss, kMss));
                put32(v.back().data() + 28, 778);
              }),
       2},
      {"another connection",
       stream(2,
              [&](auto& v) {
                v.push_back(segment(1000 + 2 * kMss, kMss));
                v.back()[23] = 1;
              }),
       2},
      {"a bare acknowledgement", stream(2, [&](auto& v) { v.push_back(segment(next, 0)); }), 2},
      {"one segment", stream(1), 1},
      {"a first segment with a push",
       {segment(1000, kMss, kAck | kPsh), segment(1000 + kMss, kMss)},
       1},
      {"not TCP",
       stream(2,
              [&](auto& v) {
                v.insert(v.begin(), segment(1000 + 9 * kMss, kMss));
                v.front()[9] = 17;
              }),
       1},
      {"no more than an IPv4 packet holds", stream(60), 44},
  };
  for (const auto& c : cases) {
    auto run = segment_run(c.packets);
    EXPECT_EQ(run.count, c.count) << c.name;
  }
}

TEST(TcpSegmentsTest, JoinedHeaderDescribesTheWholePacket) {
  auto packets =
      stream(3, [](auto& v) { v.push_back(segment(1000 + 3 * kMss, 100, kAck | kPsh)); });
  auto run = segment_run(packets);
  ASSERT_EQ(run.count, 4u);
  EXPECT_EQ(run.ip_header_len, 20u);
  EXPECT_EQ(run.header_len, 40u);
  EXPECT_EQ(run.segment_size, kMss);
  EXPECT_EQ(run.total_len, 40 + 3 * kMss + 100);

  auto h = joined_header(packets, run);
  Packet joined(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(run.header_len));
  for (const auto& p : packets) joined.insert(joined.end(), p.begin() + 40, p.end());
  ASSERT_EQ(joined.size(), run.total_len);
  EXPECT_EQ((joined[2] << 8) | joined[3], static_cast<int>(run.total_len));
  EXPECT_EQ(checksum_finish(checksum_add(0, std::span(joined).first(20))), 0) << "IP checksum";
  EXPECT_EQ(get32(joined.data() + 24), 1000u) << "the first segment's sequence number";
  EXPECT_EQ(joined[33], kAck | kPsh) << "the last segment's push";
  for (std::size_t i = 0; i < 3 * kMss + 100; ++i) {
    ASSERT_EQ(joined[40 + i], static_cast<std::uint8_t>(1000 + i)) << "payload byte " << i;
  }
  // The kernel completes the checksum from its field to the end and stores the complement;
  // done here, the packet must check out as one TCP segment.
  std::uint16_t field = static_cast<std::uint16_t>((joined[36] << 8) | joined[37]);
  std::uint16_t rest = checksum_finish(checksum_add(0, std::span(joined).subspan(20)));
  put16(joined.data() + 36, rest);
  EXPECT_EQ(tcp_checksum_rest(joined), 0) << "pseudo-header sum " << field;
}

}  // namespace
}  // namespace tarvonic
