// The tun inbound over a packet socket pair: frame handling cases, TCP flows through the
// dispatcher, DNS on port 53, UDP associations and the device write.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "dravik/dns/message.hpp"
#include "tun_inbound_support.hpp"

namespace tarvonic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using inbound::tun::IpPacket;
using testing::bytes;
using testing::ep;
using testing::get16;
using testing::tcp_frame;
using testing::TunHarness;
using testing::udp_frame;

// Bits of the TCP flags byte, combined with |: a SYN with an ACK is 0x12. The tests compare the
// whole byte, so an extra flag in an answer fails them.
constexpr std::uint8_t kSyn = 0x02, kAck = 0x10, kRst = 0x04, kPsh = 0x08;
constexpr const char* kTunLog = "tarvonic::proxy::tun";

// Dereferences the results of from_text and encode unchecked, so the name must be a valid DNS
// name. The recursion bit is set because the failed-lookup test expects to find it again in the
// answer.
std::vector<std::uint8_t> dns_query(std::uint16_t id, const std::string& name,
                                    dns::RecordType type = dns::RecordType::A) {
  dns::Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.queries.push_back(dns::Query{*dns::Name::from_text(name), type, dns::DnsClass::IN});
  return *m.encode();
}

// The first association's end at the outbound, once it has sent something; null after 2 s.
std::shared_ptr<testing::DatagramEnd> first_datagram_end(TunHarness& h) {
  std::shared_ptr<testing::DatagramEnd> end;
  // 200 rounds of 10 ms make the 2 s. The association is made while the packet is handled on other
  // threads, so it has to be polled for.
  for (int i = 0; i < 200 && !end; ++i) {
    end = h.echo->datagrams.end(0);
    if (!end) std::this_thread::sleep_for(10ms);
  }
  if (!end) return nullptr;
  // A second wait with 2 s of its own. The end is returned even if still nothing was sent, so
  // callers assert on sends() before they index it.
  for (int i = 0; i < 200 && end->sends().empty(); ++i) std::this_thread::sleep_for(10ms);
  return end;
}

// A UDP packet as the inbound wrote it: addresses, ports, time to live and the data.
struct UdpSeen {
  SocketAddr src;
  SocketAddr dst;
  std::uint8_t ttl = 0;
  bool dont_fragment = false;
  std::vector<std::uint8_t> data;
};

// Gives nothing for a packet that is malformed or not UDP, which lets recv_udp pass over TCP
// segments that arrive in between.
std::optional<UdpSeen> parse_udp(std::span<const std::uint8_t> pkt) {
  auto ip = IpPacket::parse(pkt);
  if (!ip || ip->protocol() != inbound::tun::kProtoUdp) return std::nullopt;
  auto udp = inbound::tun::UdpDatagramView::parse(ip->payload());
  if (!udp) return std::nullopt;
  UdpSeen s;
  s.src = SocketAddr(ip->src_addr(), udp->src_port);
  s.dst = SocketAddr(ip->dst_addr(), udp->dst_port);
  // The time to live is byte 8 of an IPv4 header; IPv6 keeps its hop limit in byte 7.
  s.ttl = ip->version() == IpPacket::Version::V4 ? pkt[8] : pkt[7];
  // 0x40 in byte 6 is IPv4's don't-fragment bit. The IPv6 header has no such bit, so the field
  // stays false there.
  s.dont_fragment = ip->version() == IpPacket::Version::V4 && (pkt[6] & 0x40) != 0;
  s.data.assign(udp->data.begin(), udp->data.end());
  return s;
}

// Skips up to 20 packets that are not UDP. The first second without a packet ends the search, so a
// missing reply costs about 1 s and not 20.
std::optional<UdpSeen> recv_udp(TunHarness& h) {
  for (int i = 0; i < 20; ++i) {
    auto p = h.recv(1s);
    if (!p) return std::nullopt;
    if (auto u = parse_udp(*p)) return u;
  }
  return std::nullopt;
}

TEST(TunInboundTest, TcpFlowBecomesATunSessionAndCarriesBytes) {
  TunHarness h;
  auto client = ep("198.18.0.1", 40000), target = ep("93.184.216.34", 443);
  h.send(tcp_frame(client, target, 100, 0, kSyn));
  auto synack = h.recv_tcp();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->flags, kSyn | kAck);
  // The client's SYN again before its ACK: the same connection answers, no second flow.
  h.send(tcp_frame(client, target, 100, 0, kSyn));
  auto again = h.recv_tcp();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->flags, kSyn | kAck);
  // The same initial sequence number shows that the first connection answered again; a second one
  // would have chosen its own.
  EXPECT_EQ(again->seq, synack->seq);

  // The SYN used up sequence number 100, so data starts at 101. Acknowledging synack->seq + 1
  // finishes the handshake in the same segment that carries the bytes.
  h.send(tcp_frame(client, target, 101, synack->seq + 1, kAck | kPsh, bytes("ping")));
  std::optional<testing::TcpSeen> echoed;
  // A bare acknowledgement may come before the echo, so segments without data are passed over, ten
  // at the most.
  for (int i = 0; i < 10 && (!echoed || echoed->data.empty()); ++i) echoed = h.recv_tcp();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(std::string(echoed->data.begin(), echoed->data.end()), "ping");
  EXPECT_EQ(echoed->src, target);
  EXPECT_EQ(echoed->dst, client);

  auto sessions = h.echo->sessions();
  // Two SYNs were sent, yet the dispatcher saw one flow.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].inbound, "TUN");
  EXPECT_EQ(sessions[0].source, client);
  EXPECT_EQ(sessions[0].destination, Address(target));
  EXPECT_EQ(sessions[0].network, Network::Tcp);
}

TEST(TunInboundTest, DnsOnPort53IsAnsweredFromThatAddressAndTheNameRoutes) {
  TunHarness h;
  auto client = ep("198.18.0.1", 5353);
  // Any address: the query is answered from wherever it was sent.
  for (const char* server : {"6.6.6.6", "1.2.3.4"}) {
    h.send(udp_frame(client, ep(server, 53), dns_query(0x4242, "web.test.")));
    auto reply = recv_udp(h);
    ASSERT_TRUE(reply) << server;
    EXPECT_EQ(reply->src, ep(server, 53));
    EXPECT_EQ(reply->dst, client);
    EXPECT_EQ(reply->ttl, 20);
    EXPECT_TRUE(reply->dont_fragment);
    auto answer = dns::Message::decode(reply->data);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.id, 0x4242);
    ASSERT_EQ(answer->answers.size(), 1u);
    // Both servers must give the same fake address: it belongs to the name, not to the server
    // asked.
    EXPECT_EQ(answer->answers[0].a_addr(), h.core.fake_ip("web.test"));
  }
  // A connection to the fake address is dispatched to the name.
  auto target = SocketAddr(h.core.fake_ip("web.test"), 80);
  h.send(tcp_frame(ep("198.18.0.1", 41000), target, 1, 0, kSyn));
  auto synack = h.recv_tcp();
  ASSERT_TRUE(synack);
  h.send(tcp_frame(ep("198.18.0.1", 41000), target, 2, synack->seq + 1, kAck | kPsh, bytes("GET")));
  ASSERT_TRUE(h.recv_tcp());
  auto sessions = h.echo->sessions();
  // The two DNS queries left no session behind; the TCP flow is the one counted here.
  ASSERT_EQ(sessions.size(), 1u);
  // The session carries the name and not the fake address the client connected to, so rules and
  // the outbound work on "web.test".
  EXPECT_EQ(sessions[0].destination, Address("web.test", 80));
}

TEST(TunInboundTest, AQueryWaitingOnASilentUpstreamHoldsUpNothingElse) {
  std::shared_ptr<testing::StallingDns> stalling;
  // The wrapper puts the stalling handle in front of the real one. The lambda assigns to stalling
  // by reference, so that variable is declared before the harness and outlives it.
  TunHarness h(true, {}, [&](std::shared_ptr<app::dns::DnsHandle> inner) {
    stalling = std::make_shared<testing::StallingDns>(std::move(inner), 8s);
    return stalling;
  });
  auto client = ep("198.18.0.1", 5300);
  auto txt = dns_query(0x0101, "slow.test.", dns::RecordType::TXT);
  h.send(udp_frame(client, ep("6.6.6.6", 53), txt));
  // Waits up to 1 s until the query is really stuck. Without this the steps below could run before
  // the stall and prove nothing.
  for (int i = 0; i < 100 && stalling->stalled == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stalling->stalled, 1);

  // While it waits, a TCP flow carries bytes and another query is answered.
  const auto start = std::chrono::steady_clock::now();
  auto tcp_client = ep("198.18.0.1", 42000), target = ep("93.184.216.34", 443);
  h.send(tcp_frame(tcp_client, target, 100, 0, kSyn));
  auto synack = h.recv_tcp();
  ASSERT_TRUE(synack);
  h.send(tcp_frame(tcp_client, target, 101, synack->seq + 1, kAck | kPsh, bytes("ping")));
  std::optional<testing::TcpSeen> echoed;
  for (int i = 0; i < 10 && (!echoed || echoed->data.empty()); ++i) echoed = h.recv_tcp();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(std::string(echoed->data.begin(), echoed->data.end()), "ping");
  // Same client port and server as the stuck query, so the id 0x0202 is what tells the two answers
  // apart.
  h.send(udp_frame(client, ep("6.6.6.6", 53), dns_query(0x0202, "web.test.")));
  auto reply = recv_udp(h);
  ASSERT_TRUE(reply);
  auto answer = dns::Message::decode(reply->data);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.id, 0x0202);
  // The limit lies below the 8 s stall: a loop that waited for the TXT query would need at least
  // about 8 s and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "held up behind the TXT query";
}

TEST(TunInboundTest, AFailedLookupIsAnsweredWithServerFailure) {
  // The TXT lookups fail after 100 ms, as an upstream that does not answer in time.
  TunHarness h(true, {}, [](std::shared_ptr<app::dns::DnsHandle> inner) {
    return std::make_shared<testing::StallingDns>(std::move(inner), 100ms);
  });
  auto client = ep("198.18.0.1", 5301);
  // The pair type is spelled out on the first element because a braced list needs one known
  // element type; the second element is then converted to it.
  for (auto [id, name] : {std::pair<std::uint16_t, const char*>{0x1357, "down.test."},
                          {0x0001, "other.down.test."}}) {
    auto query = dns_query(id, name, dns::RecordType::TXT);
    const auto sent = std::chrono::steady_clock::now();
    h.send(udp_frame(client, ep("6.6.6.6", 53), query));
    auto reply = recv_udp(h);
    ASSERT_TRUE(reply) << name << ": no answer";
    // Far above the 100 ms failure, but low enough to show that the answer follows the failure and
    // not some longer timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
    EXPECT_EQ(reply->src, ep("6.6.6.6", 53));
    EXPECT_EQ(reply->dst, client);
    auto answer = dns::Message::decode(reply->data);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->header.id, id);
    EXPECT_TRUE(answer->header.response);
    EXPECT_TRUE(answer->header.recursion_desired);
    EXPECT_EQ(answer->header.rcode, dns::ResponseCode::ServFail);
    // The question must come back unchanged along with the id, since a resolver matches an answer
    // to its query by both.
    EXPECT_EQ(answer->queries, dns::Message::decode(query)->queries);
    EXPECT_TRUE(answer->answers.empty());
  }
}

TEST(TunInboundTest, UdpGoesThroughAnAssociationAndRepliesComeBackAsPackets) {
  TunHarness h;
  auto client = ep("198.18.0.1", 6000), target = ep("9.9.9.9", 7000);
  h.send(udp_frame(client, target, bytes("hi")));
  auto end = first_datagram_end(h);
  ASSERT_TRUE(end);
  // One packet gives one send. The assertion also guards the indexing below.
  ASSERT_EQ(end->sends().size(), 1u);
  EXPECT_EQ(end->sends()[0].first, Address(target));
  EXPECT_EQ(end->sends()[0].second, "hi");
  EXPECT_EQ(h.echo->sessions().at(0).inbound, "TUN");

  // Plays the remote side: the address given here becomes the source of the packet the client
  // receives.
  end->reply("yo", Address(target));
  auto reply = recv_udp(h);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->src, target);
  EXPECT_EQ(reply->dst, client);
  EXPECT_EQ(reply->ttl, 20);
  EXPECT_EQ(std::string(reply->data.begin(), reply->data.end()), "yo");
}

TEST(TunInboundTest, AFragmentedDatagramReachesItsAssociationWhole) {
  TunHarness h;
  auto client = ep("198.18.0.1", 6001), target = ep("9.9.9.9", 7001);
  std::string text(8000, 'x');
  // The letters repeat every 26 bytes and 1480 is 56 * 26 + 24, so two pieces put together in the
  // wrong order would change the text.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  auto whole = udp_frame(client, target, bytes(text));
  // Cut as a link of MTU 1500 cuts it, the pieces sent last first.
  std::vector<std::size_t> cuts;
  // The packet is 20 + 8 + 8000 = 8028 bytes, 8008 after the IP header. Cuts fall at 1480, 2960,
  // 4440, 5920 and 7400, which gives six pieces, the last of 608 bytes. 1480 is 1500 less the
  // header and a multiple of eight, as fragment offsets require.
  for (std::size_t at = 1480; at < whole.size() - 20; at += 1480) cuts.push_back(at);
  auto pieces = testing::ipv4_fragments(whole, cuts, 0x4242);
  ASSERT_EQ(pieces.size(), 6u);
  // In this order the UDP header, and with it the ports, arrives last, so the association cannot
  // be found before the datagram is complete.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) h.send(*it);
  auto end = first_datagram_end(h);
  ASSERT_TRUE(end);
  // One send and not six: the pieces are joined before the association sees them.
  ASSERT_EQ(end->sends().size(), 1u);
  EXPECT_EQ(end->sends()[0].first, Address(target));
  EXPECT_EQ(end->sends()[0].second, text);
}

// Frames of every kind, each followed by a barrier, with the log lines and packets each leaves.
TEST(TunInboundTest, FrameHandlingCases) {
  testing::in_fresh_log_process("trace", [](testing::LogCapture& log) {
    TunHarness h;
    auto a = ep("10.0.0.2", 1234), b = ep("10.0.0.3", 80);
    // The three payload bytes keep these packets clear of the empty-payload case, so the protocol
    // number decides what happens.
    auto with_proto = [&](std::uint8_t proto) {
      return testing::ip_packet(a, b, proto, bytes("xyz"), std::nullopt);
    };
    auto empty_tcp = testing::ip_packet(a, b, inbound::tun::kProtoTcp, {}, std::nullopt);
    auto bad_total = with_proto(inbound::tun::kProtoUdp);
    // The low byte of the total length. The frame holds 20 + 3 = 23 bytes, so 200 reaches past its
    // end.
    bad_total[3] = 200;  // total length past the frame
    // Claims version 4 and a header of five words, 20 bytes, but ends after the first byte.
    auto short_ip = std::vector<std::uint8_t>{0x45};
    auto version5 = with_proto(inbound::tun::kProtoUdp);
    version5[0] = 0x55;
    // Four bytes, where a TCP header needs at least 20.
    auto short_tcp = testing::ip_packet(a, b, inbound::tun::kProtoTcp, {1, 2, 3, 4}, std::nullopt);
    // Ports 1 and 2, then a UDP length of 99 over a payload of 8 bytes.
    auto bad_udp =
        testing::ip_packet(a, b, inbound::tun::kProtoUdp, {0, 1, 0, 2, 0, 99, 0, 0}, std::nullopt);
    // The first piece of a datagram whose rest has not come: held, nothing goes on yet.
    auto fragment = udp_frame(a, b, bytes("fragment"));
    // UDP header and text are 8 + 8 = 16 bytes, a valid size for a piece that is not the last.
    fragment[6] = 0x20;  // more fragments
    auto odd_fragment = udp_frame(a, b, bytes("frag"));
    // Here the piece is 8 + 4 = 12 bytes, so no following offset, counted in units of eight, could
    // continue it.
    odd_fragment[6] = 0x20;  // more fragments, yet not a multiple of eight bytes
    auto v6 = udp_frame(ep("fd00::2", 1), ep("fd00::3", 2), bytes("v6"));

    struct Case {
      const char* name;
      std::vector<std::uint8_t> frame;
      // Compared as a prefix, so a case may leave out the tail of a message, such as the decoder's
      // error text.
      std::string line;  // "" when the frame leaves no line of the inbound
    };
    const std::vector<Case> cases = {
        {"igmp", with_proto(2), "DEBUG IP packet ignored (protocol: Igmp)"},
        {"gre", with_proto(47), "DEBUG IP packet ignored (protocol: Unknown(47))"},
        {"ipv6 is not served", v6, ""},
        {"total length past the frame", bad_total,
         "ERROR [TUN] handle IP frame failed, error: wire::Error"},
        {"one byte", short_ip, "ERROR [TUN] handle IP frame failed, error: wire::Error"},
        {"version 5", version5, "ERROR [TUN] handle IP frame failed, error: wire::Error"},
        {"empty read", {}, "ERROR [TUN] packet too short, length: 0"},
        {"empty payload", empty_tcp,
         "WARN ignore invalid UDP packet(payload size is zero): src_ip: 10.0.0.2, dst_ip: "
         "10.0.0.3, payload: []"},
        {"short tcp header", short_tcp,
         "ERROR invalid TCP packet err: wire::Error, src_ip: 10.0.0.2, dst_ip: 10.0.0.3, "
         "payload: 4 bytes"},
        {"udp length past the payload", bad_udp,
         "ERROR invalid UDP packet err: wire::Error, src_ip: 10.0.0.2, dst_ip: 10.0.0.3, "
         "payload: 8 bytes"},
        {"fragment", fragment, ""},
        {"fragment that cannot be completed", odd_fragment,
         "DEBUG IP fragments dropped (protocol: Udp), 1 datagrams so far"},
        {"dns garbage", udp_frame(a, ep("10.0.0.3", 53), std::vector<std::uint8_t>{1, 2, 3}),
         "ERROR invalid UDP packet (dns message decode) err:"},
        {"syn to port 0", tcp_frame(a, ep("10.0.0.3", 0), 1, 0, kSyn),
         "ERROR handle TCP packet failed, error: listen error: Unaddressable, 10.0.0.2:1234 <-> "
         "10.0.0.3:0, packet: 20 bytes"},
        {"syn with ack", tcp_frame(a, b, 1, 1, kSyn | kAck), ""},
    };
    // A device handed in as a descriptor has no name, and no MTU check runs.
    ASSERT_TRUE(h.barrier());
    auto start = log.messages(kTunLog);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0], "INFO tarvonic using tun device: ");
    for (const auto& c : cases) {
      // Marks the end of the log before the frame is sent, so that lines of earlier cases are not
      // counted for this one.
      std::size_t from = log.size();
      // Cleared for each case, so after the loop it holds the packets of the last one. The reset
      // check below relies on this: "syn with ack" must stay the last case.
      h.skipped.clear();
      h.send(c.frame);
      // The frame is handled on other threads; reading the log before the barrier has passed could
      // miss its line.
      ASSERT_TRUE(h.barrier()) << c.name;
      auto lines = log.messages(kTunLog, from);
      if (c.line.empty()) {
        EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
      } else {
        ASSERT_EQ(lines.size(), 1u)
            << c.name << ": " << (lines.empty() ? "" : lines[0] + " / " + lines.back());
        // rfind with position 0 tries just the start of the line, which makes it a starts-with
        // test.
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.name << ": " << lines[0];
      }
    }
    // A SYN with ACK made no flow: the stack reset it and no session exists.
    EXPECT_TRUE(h.echo->sessions().empty());
    bool reset = false;
    for (const auto& p : h.skipped) {
      if (auto s = testing::parse_tcp(p); s && (s->flags & kRst)) reset = true;
    }
    EXPECT_TRUE(reset);
  });
}

TEST(TunInboundTest, FamilyPrefixFollowsTheVersionNibble) {
  using Prefix = std::array<std::uint8_t, 4>;
  // The high four bits of the first byte choose the prefix: 4 gives family 2, 6 gives 0x1e,
  // anything like the 5 below gives none. The family number stands in the last of the four bytes.
  auto v4 = inbound::tun::packet_information(std::vector<std::uint8_t>{0x45, 0});
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, (Prefix{0, 0, 0, 2}));
  auto v6 = inbound::tun::packet_information(std::vector<std::uint8_t>{0x60, 0});
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (Prefix{0, 0, 0, 0x1e}));
  EXPECT_FALSE(inbound::tun::packet_information(std::vector<std::uint8_t>{0x50}));
}

TEST(TunInboundTest, DeviceWriteChecksTheVersion) {
  int sv[2];
  // A sequenced-packet socket keeps message boundaries as a tun device does: one write is one
  // recv.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  auto dev = inbound::tun::TunDevice::from_fd(sv[1]);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->set_nonblocking());
  asio::io_context io;
  asio::posix::stream_descriptor d(io, dev->fd());
  auto write = [&](std::vector<std::uint8_t> p) {
    auto f = asio::co_spawn(io, inbound::tun::write_with_packet_information(*dev, d, p),
                            asio::use_future);
    // run_for leaves the context stopped once it runs out of work. Without the restart the next
    // write would not run, and the get() below would block forever.
    io.restart();
    io.run_for(5s);
    return f.get();
  };
  auto empty = write({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty packet");
  EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidInput);
  // Told apart from the empty packet by its error kind: here there is data, but its version nibble
  // is 5.
  auto v5 = write({0x50, 1, 2});
  ASSERT_FALSE(v5);
  EXPECT_EQ(v5.error().text(), "neither an IPv4 or IPv6 packet");
  EXPECT_EQ(v5.error().kind(), ErrorKind::InvalidData);
  auto good = udp_frame(ep("1.2.3.4", 1), ep("5.6.7.8", 2), bytes("ok"));
  ASSERT_TRUE(write(good));
  std::vector<std::uint8_t> got(100);
  ssize_t n = ::recv(sv[0], got.data(), got.size(), 0);
  // The packet is 20 + 8 + 2 = 30 bytes and arrives with no family prefix in front. The rejected
  // version 5 packet did not reach the socket either, or its 3 bytes would have been read first.
  ASSERT_EQ(n, static_cast<ssize_t>(good.size()));
  // The descriptor and the device hold the same fd. Letting go of it here leaves the closing to
  // the device; otherwise it would be closed twice.
  d.release();
  ::close(sv[0]);
}

}  // namespace
}  // namespace tarvonic
