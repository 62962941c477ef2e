// Replies of the tun's UDP associations rebuilt as packets: the families, the refusals, the
// fields of the packet and the wait for room on tun_tx.
#include "inbound/tun/udp/tun_udp_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tun_test_support.hpp"

namespace tarvonic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using inbound::tun::IpPacket;
using inbound::tun::TunUdpWriter;
using testing::ep;

// TunUdpWriter is checked in two ways: build() is called directly and its packets are parsed back
// or read by offset, and send_to() runs as a coroutine against a tun_tx channel that is filled,
// relieved of one packet and closed. In the table below the client's family decides the packet's:
// a v4 source is mapped for a v6 client, a mapped source is unwrapped for a v4 client, and a plain
// v6 source or a domain is refused.
TEST(TunUdpWriterTest, PacketFormFollowsTheClient) {
  struct Case {
    const char* name;
    Address from;
    SocketAddr to;
    std::string error;  // empty: a packet from `src`
    SocketAddr src;
  };
  const std::vector<Case> cases = {
      {"v4 to v4", Address(ep("8.8.8.8", 443)), ep("198.18.0.1", 50000), "", ep("8.8.8.8", 443)},
      {"mapped to v4", Address(ep("::ffff:1.2.3.4", 443)), ep("198.18.0.1", 50000), "",
       ep("1.2.3.4", 443)},
      {"v6 to v4",
       Address(ep("2001:db8::1", 443)),
       ep("198.18.0.1", 50000),
       "source and destination type unmatch",
       {}},
      {"v6 to v6", Address(ep("2001:db8::1", 53)), ep("fd00::5", 4000), "", ep("2001:db8::1", 53)},
      {"v4 to v6", Address(ep("1.2.3.4", 443)), ep("fd00::5", 4000), "", ep("::ffff:1.2.3.4", 443)},
      {"domain",
       Address("example.test", 53),
       ep("198.18.0.1", 50000),
       "tun destination must not be an domain name address",
       {}},
  };
  const auto payload = testing::bytes("reply");
  for (const auto& c : cases) {
    auto built = TunUdpWriter::build(payload, c.from, c.to);
    // A refusal is compared by its exact text, and there is no packet to look at afterwards.
    if (!c.error.empty()) {
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(built) << c.name << ": " << built.error().text();
    auto ip = IpPacket::parse(*built);
    ASSERT_TRUE(ip) << c.name;
    EXPECT_EQ(ip->src_addr(), c.src.address()) << c.name;
    EXPECT_EQ(ip->dst_addr(), c.to.address()) << c.name;
    auto udp = inbound::tun::UdpDatagramView::parse(ip->payload());
    ASSERT_TRUE(udp) << c.name;
    EXPECT_EQ(udp->src_port, c.src.port()) << c.name;
    EXPECT_EQ(udp->dst_port, c.to.port()) << c.name;
    EXPECT_EQ(std::string(udp->data.begin(), udp->data.end()), "reply") << c.name;
    // The UDP checksum over the pseudo-header sums to zero when it is right.
    std::vector<std::uint8_t> pseudo;
    auto add_addr = [&](const boost::asio::ip::address& a) {
      if (a.is_v6()) {
        auto b = a.to_v6().to_bytes();
        pseudo.insert(pseudo.end(), b.begin(), b.end());
      } else {
        auto b = a.to_v4().to_bytes();
        pseudo.insert(pseudo.end(), b.begin(), b.end());
      }
    };
    add_addr(ip->src_addr());
    add_addr(ip->dst_addr());
    // This is the v4 layout, and it serves v6 as well: the longer v6 form differs by zero words,
    // which add nothing to the sum.
    pseudo.insert(pseudo.end(), {0, inbound::tun::kProtoUdp});
    // The UDP length, high byte first: "reply" gives 8 + 5 = 13, so the bytes 0 and 13.
    pseudo.push_back(static_cast<std::uint8_t>(ip->payload().size() >> 8));
    pseudo.push_back(static_cast<std::uint8_t>(ip->payload().size()));
    // The pseudo-header is 12 bytes for v4 and 36 for v6, both even, so the datagram added next
    // starts on a 16-bit boundary. Its odd last byte comes at the very end.
    std::uint32_t sum = inbound::tun::checksum_add(0, pseudo);
    EXPECT_EQ(inbound::tun::checksum_finish(inbound::tun::checksum_add(sum, ip->payload())), 0)
        << c.name;
  }
}

TEST(TunUdpWriterTest, Ipv4FieldsAndSizes) {
  // An empty payload is a valid datagram: 20 bytes of IP header and 8 of UDP make the 28 expected
  // here.
  auto empty = TunUdpWriter::build({}, Address(ep("8.8.8.8", 443)), ep("198.18.0.1", 50000));
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 28u);
  const auto& p = *empty;
  // Version 4 and a header of five 32-bit words, so no options and UDP starts at byte 20.
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(testing::get16(p, 2), 28);  // total length
  EXPECT_EQ(testing::get16(p, 4), 0);   // identification
  EXPECT_EQ(p[6], 0x40);                // don't fragment
  EXPECT_EQ(p[8], 20);                  // time to live
  EXPECT_EQ(p[9], inbound::tun::kProtoUdp);
  EXPECT_EQ(inbound::tun::checksum_finish(inbound::tun::checksum_add(0, std::span(p).first(20))),
            0);
  EXPECT_EQ(testing::get16(p, 24), 8);  // UDP length

  auto v6 =
      TunUdpWriter::build(testing::bytes("x"), Address(ep("2001:db8::1", 53)), ep("fd00::5", 4000));
  ASSERT_TRUE(v6);
  // 40 bytes of IPv6 header, 8 of UDP and 1 of payload.
  EXPECT_EQ(v6->size(), 49u);
  EXPECT_EQ((*v6)[7], 20);  // hop limit

  // One byte over the v4 limit. The v4 total length counts its own header within 16 bits while the
  // v6 payload length leaves its header out, so the same buffer still fits a v6 packet.
  std::vector<std::uint8_t> big(inbound::tun::kMaxUdpPayloadV4 + 1);
  EXPECT_FALSE(TunUdpWriter::build(big, Address(ep("8.8.8.8", 443)), ep("198.18.0.1", 50000)));
  EXPECT_TRUE(TunUdpWriter::build(big, Address(ep("2001:db8::1", 53)), ep("fd00::5", 4000)));
}

TEST(TunUdpWriterTest, WaitsForRoomOnTunTxAndFailsOnceItIsClosed) {
  asio::io_context io;
  auto tun_tx = std::make_shared<inbound::tun::TunTx>(io, inbound::tun::kTunTxCapacity);
  TunUdpWriter writer(tun_tx);
  const auto payload = testing::bytes("r");
  const Address from(ep("8.8.8.8", 53));
  const auto to = ep("198.18.0.1", 5353);
  for (std::size_t i = 0; i < inbound::tun::kTunTxCapacity; ++i) {
    auto f = asio::co_spawn(io, writer.send_to(payload, from, to), asio::use_future);
    // An io_context that ran out of work stays stopped, and without restart the next run_for would
    // return at once with the new coroutine not run.
    io.restart();
    io.run_for(1s);
    // Readiness is tested before get(), which would block forever on an unfinished send, since no
    // other thread runs `io`.
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    ASSERT_TRUE(f.get());
  }
  // The 65th waits until the writer's side takes one.
  auto waiting = asio::co_spawn(io, writer.send_to(payload, from, to), asio::use_future);
  io.restart();
  // The time limit ends the run, not the coroutine: the send stays suspended and can go on in a
  // later run.
  io.run_for(100ms);
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  // Taking one packet frees a slot, and the suspended send completes in the next run.
  bool took = tun_tx->try_receive([](boost::system::error_code, std::vector<std::uint8_t>) {});
  ASSERT_TRUE(took);
  io.restart();
  io.run_for(1s);
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  // The waiting packet has filled the channel again, yet a send after close must fail promptly
  // instead of waiting for room.
  tun_tx->close();
  auto closed = asio::co_spawn(io, writer.send_to(payload, from, to), asio::use_future);
  io.restart();
  io.run_for(1s);
  ASSERT_EQ(closed.wait_for(0s), std::future_status::ready);
  auto r = closed.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tun_tx::send");
}

}  // namespace
}  // namespace tarvonic
