// IPv4 fragments put back together: orders of arrival, the bounds of the table, the time-out and
// pieces that do not fit.
#include "inbound/tun/ipv4_reassembly.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "inbound/tun/ip_packet.hpp"
#include "tun_test_support.hpp"

namespace tarvonic {
namespace {

using namespace std::chrono_literals;
using inbound::tun::IpPacket;
using inbound::tun::Ipv4Reassembler;
using testing::ep;
using Clock = Ipv4Reassembler::Clock;

// The IP payload of `packet` cut at the given offsets (multiples of eight), each piece an IPv4
// fragment of identification `id`, as a sender whose MTU is too small makes them.
std::vector<std::vector<std::uint8_t>> fragments(const std::vector<std::uint8_t>& packet,
                                                 const std::vector<std::size_t>& cuts,
                                                 std::uint16_t id) {
  // Assumes a 20-byte IPv4 header without options. Each piece starts from a copy of it, so
  // addresses, protocol and TTL match across the set.
  const std::vector<std::uint8_t> header(packet.begin(), packet.begin() + 20);
  const std::span<const std::uint8_t> payload = std::span(packet).subspan(20);
  // The cuts with both ends added: 0, 1480, 2960 and the payload size give three pieces. Cuts must
  // ascend and stay within the payload, as they become iterator offsets.
  std::vector<std::size_t> bounds{0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(payload.size());
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    auto f = header;
    f.insert(f.end(), payload.begin() + bounds[i], payload.begin() + bounds[i + 1]);
    inbound::tun::store_be16(f.data() + 2, static_cast<std::uint16_t>(f.size()));
    inbound::tun::store_be16(f.data() + 4, id);
    const bool more = i + 2 < bounds.size();
    // The more-fragments bit shares this field with the offset, counted in units of eight bytes: a
    // middle piece at 1480 gets 0x2000 | 185 = 0x20b9, and the last piece has the bit clear.
    inbound::tun::store_be16(f.data() + 6,
                             static_cast<std::uint16_t>((more ? 0x2000 : 0) | bounds[i] / 8));
    // The sum covers its own field, so that field has to be zero while the sum is taken.
    inbound::tun::store_be16(f.data() + 10, 0);
    inbound::tun::store_be16(
        f.data() + 10,
        inbound::tun::checksum_finish(inbound::tun::checksum_add(0, std::span(f).first(20))));
    out.push_back(std::move(f));
  }
  return out;
}

// `packet` as it was before it was cut: its identification is the one its fragments carry.
std::vector<std::uint8_t> with_id(std::vector<std::uint8_t> packet, std::uint16_t id) {
  // Changing the identification invalidates the header checksum, so it is computed again; the
  // tests compare whole packets byte for byte, header included.
  inbound::tun::store_be16(packet.data() + 4, id);
  inbound::tun::store_be16(packet.data() + 10, 0);
  inbound::tun::store_be16(
      packet.data() + 10,
      inbound::tun::checksum_finish(inbound::tun::checksum_add(0, std::span(packet).first(20))));
  return packet;
}

std::vector<std::uint8_t> datagram(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> data(size);
  // The values wrap after 256 bytes. Since 1480 is not a multiple of 256, neighbouring pieces
  // start at different values and a misplaced one shows in the comparison. Another seed tells two
  // datagrams of equal size apart.
  std::iota(data.begin(), data.end(), seed);
  return testing::udp_frame(ep("198.18.0.1", 5000), ep("10.1.2.3", 7000), data);
}

TEST(Ipv4ReassemblyTest, PiecesInAnyOrderGiveTheDatagramBack) {
  const auto whole = datagram(8000);
  const std::vector<std::size_t> cuts{1480, 2960, 4440, 5920, 7400};
  struct Case {
    const char* name;
    std::vector<std::size_t> order;
  };
  const std::vector<Case> cases = {
      {"in order", {0, 1, 2, 3, 4, 5}},         {"last first", {5, 0, 1, 2, 3, 4}},
      {"reversed", {5, 4, 3, 2, 1, 0}},         {"first last", {1, 2, 3, 4, 5, 0}},
      {"a piece twice", {0, 1, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    // A fresh table for each case, so the counters checked below start at zero.
    Ipv4Reassembler r;
    const auto pieces = fragments(whole, cuts, 77);
    std::optional<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      // Only the final add may return the datagram. In the case with a repeated piece, the copy
      // must neither complete it early nor count as a drop.
      out = r.add(pieces[c.order[i]], Clock::now());
      if (i + 1 < c.order.size()) {
        EXPECT_FALSE(out) << c.name << ": early at " << i;
      }
    }
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, with_id(whole, 77)) << c.name;
    EXPECT_EQ(r.pending(), 0u) << c.name;
    EXPECT_EQ(r.dropped(), 0u) << c.name;
    auto ip = IpPacket::parse(*out);
    ASSERT_TRUE(ip) << c.name;
    EXPECT_FALSE(ip->is_fragment()) << c.name;
  }
}

TEST(Ipv4ReassemblyTest, DatagramsOfOneIdentificationFromTwoSendersStayApart) {
  Ipv4Reassembler r;
  const auto a = datagram(3000, 1);
  auto b = datagram(3000, 9);
  b[15] = 2;  // another source address, the same identification
  b[10] = b[11] = 0;
  inbound::tun::store_be16(b.data() + 10, inbound::tun::checksum_finish(inbound::tun::checksum_add(
                                              0, std::span(b).first(20))));
  auto fa = fragments(a, {1480}, 5), fb = fragments(b, {1480}, 5);
  EXPECT_FALSE(r.add(fa[0], Clock::now()));
  // The other sender's tail arrives while the first sender's head is waiting. Both datagrams have
  // the same size and cut, so a table that ignored the source address would join these two into
  // one packet.
  EXPECT_FALSE(r.add(fb[1], Clock::now()));
  EXPECT_EQ(r.pending(), 2u);
  EXPECT_EQ(r.add(fa[1], Clock::now()), with_id(a, 5));
  EXPECT_EQ(r.add(fb[0], Clock::now()), with_id(b, 5));
}

TEST(Ipv4ReassemblyTest, WhatCannotBeCompletedIsDroppedAndCounted) {
  const auto whole = datagram(4000);
  const auto pieces = fragments(whole, {1480, 2960}, 3);
  // Covers payload bytes 1472 to 2960, so its first eight bytes repeat the end of the piece before
  // it. The three pieces sent leave no gap, yet nothing may come out.
  auto overlapping = fragments(whole, {1472, 2960}, 3)[1];  // starts inside the first piece
  // Its offset is 0 and valid; the length of 1481 is what rules it out, because more pieces are
  // announced and none could start at 1481 in units of eight.
  auto odd = fragments(whole, {1481}, 3)[0];                // not a multiple of eight
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> sent;
  };
  const std::vector<Case> cases = {
      {"overlap", {pieces[0], overlapping, pieces[2]}},
      {"piece not a multiple of eight", {odd}},
  };
  for (const auto& c : cases) {
    Ipv4Reassembler r;
    for (const auto& f : c.sent) EXPECT_FALSE(r.add(f, Clock::now())) << c.name;
    // One drop per case, even for the overlap, where another piece of the same datagram follows.
    EXPECT_EQ(r.dropped(), 1u) << c.name;
  }
}

TEST(Ipv4ReassemblyTest, TheTableIsBoundedAndWaitsNoLongerThanItsTimeOut) {
  // Room for two unfinished datagrams, each kept for 30 seconds. Time is passed to each add, so
  // the test moves the clock without sleeping.
  Ipv4Reassembler r(Ipv4Reassembler::Limits{2, 30s});
  const auto t0 = Clock::now();
  const auto whole = datagram(3000);
  for (std::uint16_t id = 1; id <= 3; ++id)
    EXPECT_FALSE(r.add(fragments(whole, {1480}, id)[0], t0));
  EXPECT_EQ(r.pending(), 2u);
  EXPECT_EQ(r.dropped(), 1u) << "the third found the table full";
  // Within the time-out the rest completes; past it, the first piece is gone.
  EXPECT_EQ(r.add(fragments(whole, {1480}, 1)[1], t0 + 29s), with_id(whole, 1));
  // This add finds the head of datagram 2 expired, which makes the second drop after the refused
  // third datagram. The tail then opens a new entry instead of completing the old one.
  EXPECT_FALSE(r.add(fragments(whole, {1480}, 2)[1], t0 + 31s));
  EXPECT_EQ(r.dropped(), 2u);
  EXPECT_EQ(r.pending(), 1u) << "the late last piece waits for a first one of its own";
}

}  // namespace
}  // namespace tarvonic
