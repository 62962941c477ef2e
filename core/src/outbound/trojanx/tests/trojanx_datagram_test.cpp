/*
 * Tests three ways of carrying datagrams: trojanx frames over a stream, trojanx session datagrams
 * over a UDP socket, and plain trojan packets over a stream. In each case the transport is split
 * into a send and a receive half, which are then driven one call at a time. The stream tests feed
 * scripted input and compare what was written; the UDP tests use real loopback sockets. Route and
 * line numbers are settled when the UDP socket is created and then go into the header of what it
 * sends.
 */
#include "outbound/trojanx/trojanx_datagram.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "outbound/trojan/trojan_datagram.hpp"
#include "trojanx_test_support.hpp"

namespace tarvonic::outbound::trojanx {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testing::tx::Bytes;
using testing::tx::bytes_of;
using testing::tx::concat;
using testing::tx::hex;
using testing::tx::run_task;
using testing::tx::run_task_on;
using testing::tx::ScriptedStream;

// Fills in a password, client version and session id although the stream frames carry none of
// them, so that a leak would break the golden bytes in the first test. Without a source argument
// the source name stays unset, which changes how the route is chosen.
TrojanxRequest request(std::string router, std::optional<std::string> source = std::nullopt) {
  TrojanxRequest r;
  r.password = "never sent in datagram frames";
  r.client_version = "9.9";
  r.router_name = std::move(router);
  r.source_name = std::move(source);
  r.session_uuid = SessionId{};
  return r;
}

TEST(TrojanxStreamDatagramTest, SendsFramesWithoutCredentials) {
  auto stream = std::make_shared<ScriptedStream>();
  auto halves = TrojanxStreamDatagram(stream, request("line_2", "hk_5")).split();
  auto n = run_task(halves.send->send_to(bytes_of("abc"), Address("a.b", 53)));
  ASSERT_TRUE(n) << n.error().text();
  // Counts the payload only; the 32 header bytes written before it are not included.
  EXPECT_EQ(*n, 3u);
  // Fields 3, 4, 5, 6, 7 only; the header and the payload are two writes.
  EXPECT_EQ(stream->written,
            concat({hex("66 6F 6C 69 76 00 17 18 03 22 03 61 2E 62 28 35 32 04 68 6B 5F 35"
                        "3A 06 6C 69 6E 65 5F 32 00 03"),
                    bytes_of("abc")}));
  EXPECT_EQ(stream->writes, 2);

  // An empty payload still produces a whole frame, ending in the length 00 00. The IPv6 target
  // goes out as address type 1 with 16 address bytes, so the type alone does not tell the two
  // families apart.
  auto empty = std::make_shared<ScriptedStream>();
  auto e = TrojanxStreamDatagram(empty, request("smart_1")).split();
  ASSERT_TRUE(run_task(e.send->send_to({}, Address(SocketAddr(asio::ip::make_address("::1"), 7)))));
  EXPECT_EQ(empty->written, hex("66 6F 6C 69 76 00 1F 18 01 22 10 00000000000000000000000000000001"
                                "28 07 3A 07 73 6D 61 72 74 5F 31 00 00"));

  // Closing the send half shuts down the stream that both halves use, so it comes after the sends.
  ASSERT_TRUE(run_task(e.send->close()));
  EXPECT_TRUE(empty->shut_down);
}

TEST(TrojanxStreamDatagramTest, ReceivesFrames) {
  struct Case {
    const char* name;
    Bytes input;
    std::string source;
    Bytes payload;
  };
  // For types 1 and 4 the number of address bytes matters as well as the type: 16 bytes under type
  // 1 read as IPv6, while five bytes under type 1 use the first four and ignore the 09. An
  // IPv4-mapped address stays IPv6. A domain carries its port inside the text, as in
  // "localhost:7", with no port field needed.
  const Case cases[] = {
      {"ipv4 with extra address bytes",
       hex("66 6F 6C 69 76 00 0B 18 01 22 05 7F 00 00 01 09 28 35 00 02 68 69"), "127.0.0.1:53",
       bytes_of("hi")},
      {"ipv6 in the 16-byte form of our requests",
       hex("66 6F 6C 69 76 00 16 18 01 22 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 28 "
           "35 00 02 68 69"),
       "[2001:db8::1]:53", bytes_of("hi")},
      {"ipv6 type with 16 bytes",
       hex("66 6F 6C 69 76 00 16 18 04 22 10 00 00 00 00 00 00 00 00 00 00 FF FF 01 02 03 04 28 "
           "01 00 00"),
       "[::ffff:1.2.3.4]:1",
       {}},
      {"domain host:port",
       hex("66 6F 6C 69 76 00 0F 18 03 22 0B 6C 6F 63 61 6C 68 6F 73 74 3A 37 00 00"),
       "localhost:7",
       {}},
  };
  for (const auto& c : cases) {
    auto stream = std::make_shared<ScriptedStream>(c.input);
    auto halves = TrojanxStreamDatagram(stream, request("smart_1")).split();
    std::array<std::uint8_t, 8> buf{};
    auto r = run_task(halves.recv->recv_from(buf));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->second.to_string(), c.source) << c.name;
    // The returned count, not the buffer size, marks the payload; a frame with an empty payload is
    // a valid result of 0 bytes and not an end of stream.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first)), c.payload);
  }
}

TEST(TrojanxStreamDatagramTest, RefusesBadFrames) {
  struct Case {
    const char* name;
    Bytes input;
    ErrorKind kind;
    // Null where only the error kind is part of the check.
    const char* text;
  };
  // "payload over the buffer" announces 9 bytes for a buffer of 8 and supplies none of them.
  // InvalidData instead of an early end shows that the size is compared before the payload is
  // read, and that a long payload is refused, not cut.
  const Case cases[] = {
      {"ipv6 type", hex("66 6F 6C 69 76 00 02 18 04 00 00"), ErrorKind::InvalidData,
       "invalid trojanx address type: IPv6"},
      {"empty params", hex("66 6F 6C 69 76 00 00 00 00"), ErrorKind::InvalidData,
       "invalid trojanx address type: InvalidType"},
      {"bad tag", hex("66 6F 6C 69 00 00 00"), ErrorKind::Other, "invalid trojanx header"},
      {"short ipv4", hex("66 6F 6C 69 76 00 05 18 01 22 01 7F 00 00"), ErrorKind::InvalidData,
       nullptr},
      {"domain without port", hex("66 6F 6C 69 76 00 07 18 03 22 03 61 2E 62 00 00"),
       ErrorKind::InvalidData, nullptr},
      {"payload over the buffer", hex("66 6F 6C 69 76 00 08 18 01 22 04 7F 00 00 01 00 09"),
       ErrorKind::InvalidData, nullptr},
      {"eof in the payload", hex("66 6F 6C 69 76 00 08 18 01 22 04 7F 00 00 01 00 02 61"),
       ErrorKind::UnexpectedEof, "early eof"},
  };
  for (const auto& c : cases) {
    auto stream = std::make_shared<ScriptedStream>(c.input);
    auto halves = TrojanxStreamDatagram(stream, request("smart_1")).split();
    std::array<std::uint8_t, 8> buf{};
    auto r = run_task(halves.recv->recv_from(buf));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    if (c.text) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
}

// A connected pair of UDP sockets on loopback: the socket under test and the "server".
struct UdpPair {
  // Declared first because the sockets are built on it, and members are destroyed in reverse
  // order, so it outlives them.
  asio::io_context io;
  // Port 0 lets the system choose a free port, so parallel runs do not collide.
  udp::socket server{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket client{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  UdpPair() {
    // Connecting both ends lets them send without naming a destination and makes them ignore
    // datagrams from other addresses.
    client.connect(server.local_endpoint());
    server.connect(client.local_endpoint());
  }
};

TEST(TrojanxUdpSocketTest, PicksRouteAndLine) {
  struct Case {
    const char* name;
    std::string router;
    std::optional<std::string> source;
    std::map<std::string, std::uint32_t> routes;
    std::uint8_t route;
    // Comes from the number at the end of the source name, or 0 without a source: "hk_5" gives 5.
    std::uint32_t line;
  };
  const std::map<std::string, std::uint32_t> lines = {{"line_2", 9}, {"smart_2", 3}};
  // The route is looked up under the rewritten router name. "smart_2" with a source becomes
  // "line_2" and finds 9; "line_2" without one becomes "smart_2" and finds 3. A name not in the
  // map gives route 0, not an error, and 300 keeps its low eight bits: 300 - 256 = 44.
  const Case cases[] = {
      {"smart with source", "smart_2", "hk_5", lines, 9, 5},
      {"smart without source", "smart_2", std::nullopt, {{"smart_2", 4}}, 4, 0},
      {"line without source", "line_2", std::nullopt, lines, 3, 0},
      {"empty source counts as none", "line_2", "", lines, 3, 0},
      {"route cut to 8 bits", "smart_2", std::nullopt, {{"smart_2", 300}}, 44, 0},
      {"name missing from routes", "smart_7", "hk_1", lines, 0, 1},
      {"empty routes", "smart_2", std::nullopt, {}, 0, 0},
  };
  for (const auto& c : cases) {
    // A new pair for each case, since the client socket is moved into the object under test.
    UdpPair pair;
    auto s =
        TrojanxUdpSocket::create(std::move(pair.client), request(c.router, c.source), 77, c.routes);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ((*s)->header().route, c.route) << c.name;
    EXPECT_EQ((*s)->header().line, c.line) << c.name;
    EXPECT_EQ((*s)->header().session_id, 77u) << c.name;
  }
  UdpPair pair;
  // A router name that starts with neither "smart" nor "line" already fails at creation, before
  // anything is sent.
  EXPECT_FALSE(TrojanxUdpSocket::create(std::move(pair.client), request("auto"), 1, {}));
}

TEST(TrojanxUdpSocketTest, SendsAndReceivesDatagrams) {
  UdpPair pair;
  auto req = request("smart_1");
  req.outbound_addr = asio::ip::make_address_v4("10.1.2.3");
  auto s = TrojanxUdpSocket::create(std::move(pair.client), req, 1, {{"smart_1", 2}});
  ASSERT_TRUE(s);
  auto halves = std::move(**s).split();

  auto sent = run_task_on(pair.io, halves.send->send_to(bytes_of("q"), Address("a.b", 53)));
  ASSERT_TRUE(sent);
  std::array<std::uint8_t, 64> got{};
  const std::size_t n = pair.server.receive(asio::buffer(got));
  // Here the result counts the whole datagram, header included: 21 bytes for a one-byte payload.
  // The stream variants return the payload size instead.
  EXPECT_EQ(*sent, n);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n)),
            hex("03 03 61 2E 62 00 35 0C 00 00 00 01 02 00 00 00 0A 01 02 03 71"));

  // A malformed reply fails that call only.
  pair.server.send(asio::buffer(hex("07 00")));
  // A reply has just the source address before its payload, without the session header that
  // requests carry. Both replies are queued before the first read, so the second read shows that
  // the bad one was consumed on its own.
  pair.server.send(asio::buffer(hex("01 7F 00 00 01 00 35 61 6E 73")));
  std::array<std::uint8_t, 64> buf{};
  auto bad = run_task_on(pair.io, halves.recv->recv_from(buf));
  EXPECT_FALSE(bad);
  auto good = run_task_on(pair.io, halves.recv->recv_from(buf));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->second.to_string(), "127.0.0.1:53");
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), bytes_of("ans"));
  EXPECT_TRUE(run_task_on(pair.io, halves.send->close()));
}

// A plain trojan packet is address, two-byte length, 0D 0A and payload, with no tag or parameter
// message. The same layout is used in both directions, so the scripted reply and the expected
// output differ only in length and content.
TEST(TrojanDatagramTest, FramesPacketsBothWays) {
  auto stream = std::make_shared<ScriptedStream>(hex("03 03 61 2E 62 00 35 00 02 0D 0A 6F 6B"));
  auto halves = trojan::TrojanDatagram(stream).split();
  auto n = run_task(halves.send->send_to(bytes_of("hello"), Address("a.b", 53)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(stream->written, concat({hex("03 03 61 2E 62 00 35 00 05 0D 0A"), bytes_of("hello")}));
  EXPECT_EQ(stream->writes, 2);
  std::array<std::uint8_t, 8> buf{};
  auto r = run_task(halves.recv->recv_from(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.to_string(), "a.b:53");
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), bytes_of("ok"));
  ASSERT_TRUE(run_task(halves.send->close()));
  EXPECT_TRUE(stream->shut_down);
}

}  // namespace
}  // namespace tarvonic::outbound::trojanx
