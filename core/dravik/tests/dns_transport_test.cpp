/*
 * Runs the DNS transports for UDP, TCP, TLS and HTTPS against local peers and checks the replies,
 * errors and log lines they produce. A test gives its peer a handler, which gets the decoded query
 * and returns the exact bytes to send back, then runs one exchange against the peer's address. The
 * handler has to be in place before the exchange starts. UDP handlers return whole datagrams,
 * while stream handlers return pieces with optional delays, so a test decides where a reply is
 * split or cut off. The last tests call the response head parser, the text repair and the error
 * type directly, without a peer.
 */
#include <unistd.h>

#include "dravik/dns/client.hpp"
#include "dravik/dns/transport/https.hpp"
#include "dravik/dns/transport/tcp.hpp"
#include "dravik/dns/transport/tls.hpp"
#include "dravik/dns/transport/udp.hpp"
#include "dravik/tests/dns_transport_support.hpp"

namespace tarvonic::dns::transport {
namespace {

using namespace dns::testing;
using Piece = StreamPeer::Piece;

class UdpTransportTest : public AsioTest {};

TEST_F(UdpTransportTest, ReturnsTheServersReplyAsSent) {
  LogMark log;
  UdpPeer peer(io);
  peer.serve([](const Message& q) {
    auto reply = answer_to(q, {a_record("www.example.com.", 300, "192.0.2.80")});
    // Set only to have a header flag that must come through the exchange unchanged.
    reply.header.authoritative = true;
    return std::vector<Bytes>{wire_of(reply)};
  });
  auto query = query_of("www.example.com.");
  UdpTransport transport(std::nullopt, peer.addr());
  auto reply = run(transport.exchange(query));
  ASSERT_TRUE(reply) << reply.error().text();
  // No id is passed to query_of in this test, so 0x1234 is the one it picks itself, and the reply
  // has to carry it back.
  EXPECT_EQ(reply->header.id, 0x1234);
  EXPECT_TRUE(reply->header.authoritative);
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0].a_addr()->to_string(), "192.0.2.80");

  // Over UDP the message goes out without a length prefix, so the logged size is the bare encoded
  // size. The stream tests below add 2 to it.
  auto size = wire_of(query).size();
  EXPECT_TRUE(log.has("UDP socket connected"));
  EXPECT_TRUE(log.has(
      fmt::format("Sending {} bytes of data to {} over UDP", size, addr_text(peer.addr()))));
  EXPECT_TRUE(log.has(fmt::format("Wrote {} bytes", size)));
  // Encoding the decoded reply again stands in for the received size, which holds as long as
  // decoding and encoding keep the length.
  EXPECT_TRUE(log.has(fmt::format("Received {} bytes of data", wire_of(*reply).size())));
}

TEST_F(UdpTransportTest, IgnoresRepliesThatDoNotAnswerTheQuery) {
  // A forged reply with another id and one for another question arrive first; only the
  // matching reply may be taken.
  UdpPeer peer(io);
  peer.serve([](const Message& q) {
    auto wrong_id = answer_to(q, {a_record("www.example.com.", 300, "203.0.113.66")});
    // Only the id is off here, 0x1235 instead of 0x1234, while the question is right. The cast
    // brings the int sum back to 16 bits, so 0xffff would become 0.
    wrong_id.header.id = static_cast<std::uint16_t>(q.header.id + 1);
    // Takes over the id of the real query, so that the question alone gives this reply away.
    auto other = query_of("evil.example.", RecordType::A, q.header.id);
    auto wrong_question = answer_to(other, {a_record("evil.example.", 300, "203.0.113.67")});
    auto right = answer_to(q, {a_record("WWW.example.com.", 300, "192.0.2.80")});
    right.queries[0].name = name_of("WWW.Example.COM.");  // case may differ on the way back
    // The matching reply comes last, so the transport has to pass over both others and keep
    // listening. Each reply carries its own address, which lets the final check tell which one was
    // taken.
    return std::vector<Bytes>{wire_of(wrong_id), wire_of(wrong_question), wire_of(right)};
  });
  UdpTransport transport(std::nullopt, peer.addr());
  auto reply = run(transport.exchange(query_of("www.example.com.")));
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0].a_addr()->to_string(), "192.0.2.80");
}

TEST_F(UdpTransportTest, SkipsShortAndUndecodableDatagrams) {
  // Forged datagrams ahead of the real reply: one byte, a header alone, and a message with the
  // right id that announces a question it does not carry.
  UdpPeer peer(io);
  peer.serve([](const Message& q) {
    // The id is sent high byte first: 0x1234 becomes 0x12 and 0x34. With the right id in front,
    // the datagrams below can be turned down only for their length or content.
    auto id_hi = static_cast<std::uint8_t>(q.header.id >> 8);
    auto id_lo = static_cast<std::uint8_t>(q.header.id);
    Bytes one_byte{id_hi};
    // Eleven bytes are one short of the twelve that a DNS header takes.
    Bytes eleven{id_hi, id_lo, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0};
    // A full header with a question count of 1, followed by a label that claims three bytes and
    // has only two. Decoding therefore fails inside the question, not in the header.
    Bytes broken{id_hi, id_lo, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w'};
    auto right = answer_to(q, {a_record("www.example.com.", 300, "192.0.2.80")});
    return std::vector<Bytes>{one_byte, eleven, broken, wire_of(right)};
  });
  UdpTransport transport(std::nullopt, peer.addr());
  auto reply = run(transport.exchange(query_of("www.example.com.")));
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0].a_addr()->to_string(), "192.0.2.80");
}

TEST_F(UdpTransportTest, OnlyForgedDatagramsMeanWaitingToTheLimit) {
  UdpPeer peer(io);
  peer.serve([](const Message& q) {
    // A complete twelve-byte header with the right id and a question count of 1, but nothing after
    // it.
    Bytes broken{static_cast<std::uint8_t>(q.header.id >> 8),
                 static_cast<std::uint8_t>(q.header.id),
                 0x81,
                 0x80,
                 0,
                 1,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0};
    return std::vector<Bytes>{{0x00}, broken};
  });
  // This test goes through the client because its exchange takes the time limit. The transport's
  // own exchange, as used in the other tests, is given none.
  DnsClient client(server_at(NameServerProtocol::Udp, peer.addr()),
                   std::make_shared<net::InterfaceName>());
  auto reply = run(client.exchange(query_of("www.example.com."), 300ms));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "sending DNS request timeout 300ms");
  // The query went out once: bad datagrams do not make the client send it again within the 300 ms.
  EXPECT_EQ(peer.received(), 1u);
}

TEST_F(UdpTransportTest, TruncatedRepliesAreAskedAgainOverTcp) {
  // Created before the UDP peer because it settles the port number, which the UDP peer then takes
  // over. The transport knows one address only and uses it for both protocols.
  StreamPeer tcp(io, StreamPeer::Framing::Dns);
  std::vector<Record> many;
  for (int i = 0; i < 40; ++i) many.push_back(a_record("big.example.", 60, "192.0.2.1"));
  // The handler holds many by reference, so the vector has to live until the exchange is over.
  tcp.serve(
      [&](const Message& q) { return std::vector<Piece>{{framed(wire_of(answer_to(q, many)))}}; });
  // The UDP side of the same server address and port says the answer did not fit.
  UdpPeer udp(io, "127.0.0.1", tcp.addr().port());
  udp.serve([](const Message& q) {
    // The cut reply has no answers at all, so the 40 records checked below can have come only over
    // TCP.
    auto cut = answer_to(q, {});
    cut.header.truncated = true;
    return std::vector<Bytes>{wire_of(cut)};
  });
  UdpTransport transport(std::nullopt, udp.addr());
  auto reply = run(transport.exchange(query_of("big.example.")));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_FALSE(reply->header.truncated);
  EXPECT_EQ(reply->answers.size(), 40u);
  EXPECT_EQ(udp.received(), 1u);
  EXPECT_EQ(tcp.connections(), 1u);
}

TEST_F(UdpTransportTest, TruncatedReplyWithoutTcpIsAFailure) {
  UdpPeer udp(io);
  udp.serve([](const Message& q) {
    // Unlike the test above, the cut reply holds a usable record. That makes a transport that
    // falls back to the partial answer fail this test.
    auto cut = answer_to(q, {a_record("big.example.", 60, "192.0.2.1")});
    cut.header.truncated = true;
    return std::vector<Bytes>{wire_of(cut)};
  });
  // Holding the TCP port bound without listening makes sure nobody answers there.
  asio::ip::tcp::socket held(io);
  held.open(asio::ip::tcp::v4());
  boost::system::error_code ec;
  held.bind(asio::ip::tcp::endpoint(udp.addr().address(), udp.addr().port()), ec);
  // UDP and TCP have separate port spaces, so the number the UDP peer got may already be taken for
  // TCP. Something might then answer there, and the test would prove nothing.
  if (ec) GTEST_SKIP() << "the TCP port of the UDP peer is in use: " << ec.message();
  UdpTransport transport(std::nullopt, udp.addr());
  auto reply = run(transport.exchange(query_of("big.example.")));
  ASSERT_FALSE(reply);  // the cut answer is not passed on
  EXPECT_EQ(reply.error().kind(), TransportErrorKind::NetworkError);
}

TEST_F(UdpTransportTest, ReadsRepliesLongerThan512Bytes) {
  UdpPeer peer(io);
  peer.serve([](const Message& q) {
    std::vector<Record> many;
    for (int i = 0; i < 40; ++i) many.push_back(a_record("www.example.com.", 60, "192.0.2.1"));
    auto big = wire_of(answer_to(q, many));
    // Guards the premise of the test. Even with a compressed name an A record takes 16 bytes, so
    // 40 of them come to at least 640.
    EXPECT_GT(big.size(), 512u);
    return std::vector<Bytes>{big};
  });
  UdpTransport transport(std::nullopt, peer.addr());
  auto reply = run(transport.exchange(query_of("www.example.com.")));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->answers.size(), 40u);
}

TEST_F(UdpTransportTest, ServesIpv6Servers) {
  // The transport is told nothing about the address family, so it has to choose the socket type
  // from the peer's address.
  UdpPeer peer(io, "::1");
  peer.serve([](const Message& q) { return std::vector<Bytes>{wire_of(answer_to(q, {}))}; });
  UdpTransport transport(std::nullopt, peer.addr());
  auto reply = run(transport.exchange(query_of("www.example.com.")));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_TRUE(reply->header.response);
}

TEST_F(UdpTransportTest, InterfaceBinding) {
  UdpPeer peer(io);
  peer.serve([](const Message& q) { return std::vector<Bytes>{wire_of(answer_to(q, {}))}; });
  auto query = query_of("www.example.com.");

  // Too long a name fails before anything is sent.
  LogMark log;
  // Interface names are limited to 16 bytes including the terminating zero, so 15 characters is
  // the longest that fits and 16 is the first length to be refused.
  auto too_long = run(UdpTransport(std::string(16, 'x'), peer.addr()).exchange(query));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), TransportErrorKind::NetworkError);
  // The outer kind says only that the network side failed; the inner error keeps the actual cause.
  EXPECT_EQ(too_long.error().inner()->kind(), ErrorKind::InvalidInput);
  // The length check comes before the lookup, so no lookup error may have been logged yet. The
  // next case is short enough to pass that check and does log one.
  EXPECT_FALSE(log.has("if_nametoindex"));

  auto unknown = run(UdpTransport(std::string("nosuch0"), peer.addr()).exchange(query));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), TransportErrorKind::NetworkError);
  EXPECT_TRUE(log.has("if_nametoindex ifname: nosuch0 error: "));
  // Covers both failures above: neither of them let a datagram out.
  EXPECT_EQ(peer.received(), 0u);

  // The part that needs root stands last, so the checks above have run before the test is marked
  // as skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "binding a socket to an interface needs root";
  auto bound = run(UdpTransport(std::string("lo"), peer.addr()).exchange(query));
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(peer.received(), 1u);
}

// ---- TCP ----

struct FramedCase {
  // Used both to build the test name and to mark failure messages.
  const char* label;
  // The pieces the server sends for the reply it would give.
  std::function<std::vector<Piece>(const Bytes& reply)> pieces;
  // A log line that shows which path the reader took. The failing cases all end with the same
  // error text, so this line is what tells them apart.
  const char* expected_line;
  bool succeeds;
};

// Found by GoogleTest through argument lookup. Without it, a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const FramedCase& c, std::ostream* os) { *os << c.label; }

class TcpTransportTest : public AsioTest, public ::testing::WithParamInterface<FramedCase> {};

// Resizes to exactly the given size, so a message longer than that would be cut. The caller has to
// pass a size no smaller than the message.
Bytes padded_to(Bytes wire, std::size_t size) {
  wire.resize(size, 0);  // bytes after the last record are ignored by the decoder
  return wire;
}

// One exchange per case. The peer encodes the same good reply each time, and the case alone
// decides how much of it is sent and in what pieces.
TEST_P(TcpTransportTest, ReadsLengthPrefixedReplies) {
  const FramedCase& c = GetParam();
  LogMark log;
  StreamPeer peer(io, StreamPeer::Framing::Dns);
  peer.serve([&c](const Message& q) {
    return c.pieces(wire_of(answer_to(q, {a_record("www.example.com.", 60, "192.0.2.7")})));
  });
  auto query = query_of("www.example.com.");
  TcpTransport transport(std::nullopt, peer.addr());
  auto reply = run(transport.exchange(query));
  EXPECT_TRUE(log.has(c.expected_line)) << c.label;
  EXPECT_TRUE(log.has("TCP stream connected"));
  // The two extra bytes are the length prefix, which is sent and counted together with the
  // message.
  auto framed_size = wire_of(query).size() + 2;
  EXPECT_TRUE(log.has(
      fmt::format("Sending {} bytes of data to {} over TCP", framed_size, addr_text(peer.addr()))));
  if (c.succeeds) {
    ASSERT_TRUE(reply) << c.label << ": " << reply.error().text();
    EXPECT_EQ(reply->answers.at(0).a_addr()->to_string(), "192.0.2.7");
  } else {
    ASSERT_FALSE(reply) << c.label;
    EXPECT_EQ(reply.error().kind(), TransportErrorKind::NetworkError);
    EXPECT_EQ(reply.error().text(), "read bytes too short");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Framings, TcpTransportTest,
    ::testing::Values(
        FramedCase{"whole", [](const Bytes& r) { return std::vector<Piece>{{framed(r)}}; },
                   "We have enough bytes", true},
        FramedCase{"three pieces of 300",
                   [](const Bytes& r) {
                     // Makes 302 bytes, the prefix and 300 of message, sent as 100, 100 and 102.
                     // The total in the expected log line leaves the prefix out. The 50 ms pauses
                     // keep the pieces from arriving in a single read.
                     Bytes all = framed(padded_to(r, 300));
                     return std::vector<Piece>{{Bytes(all.begin(), all.begin() + 100)},
                                               {Bytes(all.begin() + 100, all.begin() + 200), 50ms},
                                               {Bytes(all.begin() + 200, all.end()), 50ms}};
                   },
                   "We need to read 300 bytes total", true},
        FramedCase{"one byte first",
                   [](const Bytes& r) {
                     // Splits the length prefix itself. The reader must fetch its second byte
                     // before it knows any length, and that second read also brings the whole
                     // message.
                     Bytes all = framed(r);
                     return std::vector<Piece>{{Bytes(all.begin(), all.begin() + 1)},
                                               {Bytes(all.begin() + 1, all.end()), 50ms}};
                   },
                   "We have enough bytes", true},
        FramedCase{"closed after the prefix",
                   [](const Bytes& r) {
                     // The length is known but no byte of the message follows, so the read for the
                     // body ends with zero bytes.
                     Bytes all = framed(r);
                     return std::vector<Piece>{{Bytes(all.begin(), all.begin() + 2)}};
                   },
                   "Read zero bytes!", false},
        FramedCase{"closed at once", [](const Bytes&) { return std::vector<Piece>{}; },
                   "Received no bytes!", false},
        FramedCase{"closed after one byte",
                   [](const Bytes& r) { return std::vector<Piece>{{Bytes{framed(r)[0]}}}; },
                   "Received no bytes the second times!", false}),
    [](const auto& info) { return case_name(info.param.label); });

TEST(FrameRequestTest, PrefixesTheLengthAndRefusesOver65535) {
  // The largest length that two bytes can hold: 65535 is 0xffff, and with the prefix the frame has
  // 65537 bytes.
  auto ok = frame_request(Bytes(65535, 0xab));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 65537u);
  EXPECT_EQ((*ok)[0], 0xff);
  EXPECT_EQ((*ok)[1], 0xff);
  auto small = frame_request(Bytes{1, 2, 3});
  // The high byte of the length comes first, so 3 is written as 0, 3.
  EXPECT_EQ(*small, (Bytes{0, 3, 1, 2, 3}));

  // One byte more would wrap to a prefix of 0, so the request is refused instead of being framed.
  auto too_long = frame_request(Bytes(65536, 0));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "request too long");
}

class TcpConnectTest : public AsioTest {};

TEST_F(TcpConnectTest, RefusedConnectionIsANetworkError) {
  // Port 0 lets the system pick a free port. Closing the acceptor then leaves a known address with
  // no listener, which refuses connections.
  asio::ip::tcp::acceptor closed(io,
                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Has to be read before the close, since a closed acceptor has no local endpoint.
  auto addr = closed.local_endpoint();
  closed.close();
  auto reply = run(TcpTransport(std::nullopt, addr).exchange(query_of("www.example.com.")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), TransportErrorKind::NetworkError);
  EXPECT_EQ(reply.error().inner()->kind(), ErrorKind::ConnectionRefused);
}

// ---- TLS and HTTPS ----

class TlsTest : public AsioTest {
 protected:
  // A skip in SetUp keeps the test body from running, so no test of this fixture goes on without
  // certificates.
  void SetUp() override {
    auto made = make_test_pki(dir.path());
    if (!made) GTEST_SKIP() << "cannot make a test PKI with openssl: " << made.error().text();
    pki = *made;
    // Transports that get this trust accept the test CA; those built without it use the system
    // store.
    trust.ca_file = pki.ca;
  }

  // The test PKI is made under this directory, so it has to exist for as long as a test uses pki
  // or trust.
  TempDir dir;
  TestPki pki;
  TlsTrust trust;
};

// DNS over TLS keeps the two-byte length prefix of TCP, hence the framing.
std::vector<Piece> framed_reply(const Message& q) {
  return {{framed(wire_of(answer_to(q, {a_record("www.example.com.", 60, "192.0.2.53")})))}};
}

TEST_F(TlsTest, ExchangesOverVerifiedTls) {
  LogMark log;
  // Passing the PKI makes the peer speak TLS; the plain TCP tests leave it out.
  StreamPeer peer(io, StreamPeer::Framing::Dns, &pki);
  peer.serve(framed_reply);
  auto query = query_of("www.example.com.");

  // By IP address the certificate must name the address; by host name, the name.
  auto by_ip = run(TlsTransport(std::nullopt, std::nullopt, peer.addr(), trust).exchange(query));
  ASSERT_TRUE(by_ip) << by_ip.error().text();
  EXPECT_EQ(by_ip->answers.at(0).a_addr()->to_string(), "192.0.2.53");
  auto by_name =
      run(TlsTransport(std::string("localhost"), std::nullopt, peer.addr(), trust).exchange(query));
  ASSERT_TRUE(by_name) << by_name.error().text();
  // Each exchange opened a connection of its own.
  EXPECT_EQ(peer.connections(), 2u);
  EXPECT_TRUE(log.has("TLS stream connected"));
  EXPECT_TRUE(log.has(fmt::format("Sending {} bytes of data to {} over TLS",
                                  wire_of(query).size() + 2, addr_text(peer.addr()))));
}

TEST_F(TlsTest, RefusesCertificatesItCannotVerify) {
  StreamPeer peer(io, StreamPeer::Framing::Dns, &pki);
  peer.serve(framed_reply);
  auto query = query_of("www.example.com.");

  // The CA is trusted here and only the name is wrong, so the failure must come from the host name
  // check.
  auto wrong_name = run(
      TlsTransport(std::string("other.example"), std::nullopt, peer.addr(), trust).exchange(query));
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().kind(), TransportErrorKind::TlsError);
  EXPECT_NE(wrong_name.error().text().find("hostname mismatch"), std::string::npos)
      << wrong_name.error().text();

  // The system store does not know the test CA.
  auto untrusted =
      run(TlsTransport(std::string("localhost"), std::nullopt, peer.addr()).exchange(query));
  // Here the name is right and the CA is unknown, the reverse of the case above.
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), TransportErrorKind::TlsError);
  EXPECT_NE(untrusted.error().tls_code(), 0);
}

TEST_F(TlsTest, PrematureEndOfTlsReply) {
  LogMark log;
  StreamPeer peer(io, StreamPeer::Framing::Dns, &pki);
  peer.serve([](const Message& q) {
    // Only the two prefix bytes are sent. The result must match the plain TCP case that closes
    // after the prefix, with the same error text and log line.
    Bytes all = framed(wire_of(answer_to(q, {})));
    return std::vector<Piece>{{Bytes(all.begin(), all.begin() + 2)}};
  });
  auto reply = run(TlsTransport(std::nullopt, std::nullopt, peer.addr(), trust)
                       .exchange(query_of("www.example.com.")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "read bytes too short");
  EXPECT_TRUE(log.has("Read zero bytes!"));
}

// Ends each header with CRLF and adds the empty line that closes the head, so a body can be
// appended directly. The status is given as code and reason together, such as "200 OK".
std::string http_head(std::string_view status, std::vector<std::string> headers) {
  std::string head = fmt::format("HTTP/1.1 {}\r\n", status);
  for (const auto& h : headers) head += h + "\r\n";
  return head + "\r\n";
}

// Without a length prefix, because over HTTP the Content-Length header does that job.
Bytes dns_body(const Message& q) {
  return wire_of(answer_to(q, {a_record("www.example.com.", 60, "192.0.2.99")}));
}

TEST_F(TlsTest, HttpsPostsTheQueryAndReadsTheBody) {
  LogMark log;
  StreamPeer peer(io, StreamPeer::Framing::Http, &pki);
  peer.serve([](const Message& q) {
    Bytes body = dns_body(q);
    auto head = http_head("200 OK", {"Content-Type: application/dns-message",
                                     fmt::format("Content-Length: {}", body.size())});
    // Head and body go out as one piece, which is why a single "Received " line is expected below.
    return std::vector<Piece>{{concat(bytes_of(head), body)}};
  });
  auto query = query_of("www.example.com.");
  HttpsTransport transport("/dns-query", std::string("localhost"), std::nullopt, peer.addr(),
                           trust);
  auto reply = run(transport.exchange(query));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->answers.at(0).a_addr()->to_string(), "192.0.2.99");

  // The port is never part of the host; the body is the query as encoded.
  Bytes body = wire_of(query);
  auto expected = concat(bytes_of(fmt::format("POST /dns-query HTTP/1.1\r\n"
                                              "Host: localhost\r\n"
                                              "Content-Type: application/dns-message\r\n"
                                              "Accept: application/dns-message\r\n"
                                              "User-Agent: marlune/0.0.0\r\n"
                                              "Content-Length: {}\r\n\r\n",
                                              body.size())),
                         body);
  // Compares the whole request byte for byte, so the order and spelling of the headers count too.
  EXPECT_EQ(peer.last_request(), expected);
  EXPECT_EQ(log.count("Received "), 1u);
  EXPECT_TRUE(log.has("Header Content-Type -> application/dns-message"));
  EXPECT_TRUE(log.has(fmt::format("HTTP body has {} bytes", dns_body(query).size())));
}

TEST_F(TlsTest, HttpsHostIsTheAddressWithoutAName) {
  StreamPeer peer(io, StreamPeer::Framing::Http, &pki);
  peer.serve([](const Message& q) {
    Bytes body = dns_body(q);
    return std::vector<Piece>{{concat(
        bytes_of(http_head("200 OK", {fmt::format("Content-Length: {}", body.size())})), body)}};
  });
  auto reply = run(HttpsTransport("/", std::nullopt, std::nullopt, peer.addr(), trust)
                       .exchange(query_of("www.example.com.")));
  ASSERT_TRUE(reply) << reply.error().text();
  std::string request(peer.last_request().begin(), peer.last_request().end());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // Without a host name the Host header falls back to the address, again without the port.
  EXPECT_EQ(request.rfind("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u) << request;
}

struct HttpsCase {
  const char* label;
  // Gets the bare DNS body; each case adds its own head and decides where to split or stop.
  std::function<std::vector<Piece>(const Bytes& body)> pieces;
  std::optional<TransportErrorKind> error;  // none: the reply decodes
  // Left empty, only the error kind is checked.
  const char* text = "";
};

void PrintTo(const HttpsCase& c, std::ostream* os) { *os << c.label; }

// Takes over SetUp from TlsTest, so these cases are skipped as well when no test PKI can be made.
class HttpsResponseTest : public TlsTest, public ::testing::WithParamInterface<HttpsCase> {};

TEST_P(HttpsResponseTest, Responses) {
  const HttpsCase& c = GetParam();
  StreamPeer peer(io, StreamPeer::Framing::Http, &pki);
  peer.serve([&c](const Message& q) { return c.pieces(dns_body(q)); });
  auto reply =
      run(HttpsTransport("/dns-query", std::string("localhost"), std::nullopt, peer.addr(), trust)
              .exchange(query_of("www.example.com.")));
  if (!c.error) {
    ASSERT_TRUE(reply) << c.label << ": " << reply.error().text();
    EXPECT_EQ(reply->answers.at(0).a_addr()->to_string(), "192.0.2.99");
    return;
  }
  ASSERT_FALSE(reply) << c.label;
  EXPECT_EQ(reply.error().kind(), *c.error) << c.label << ": " << reply.error().debug();
  if (*c.text != '\0') {
    EXPECT_EQ(reply.error().text(), c.text) << c.label;
  }
}

std::string content_length(const Bytes& body) {
  return fmt::format("Content-Length: {}", body.size());
}

// Gives n headers with different names, X-Filler-0 up to n - 1, to reach an exact header count.
std::vector<std::string> filler_headers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("X-Filler-{}: {}", i, i));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsResponseTest,
    ::testing::Values(
        HttpsCase{"head and body apart",
                  [](const Bytes& b) {
                    // The head arrives alone and the body 50 ms later, so the reader has to go on
                    // after the head until the announced length is there.
                    return std::vector<Piece>{{bytes_of(http_head("200 OK", {content_length(b)}))},
                                              {b, 50ms}};
                  },
                  std::nullopt},
        // Header names are case-insensitive: a lower-case length still counts.
        HttpsCase{
            "lower-case length, body apart",
            [](const Bytes& b) {
              return std::vector<Piece>{
                  {bytes_of(http_head("200 OK", {fmt::format("content-length: {}", b.size())}))},
                  {b, 50ms}};
            },
            std::nullopt},
        HttpsCase{"sixteen headers",
                  [](const Bytes& b) {
                    // 15 fillers and the length make 16 headers, the most that is accepted.
                    auto headers = filler_headers(15);
                    headers.push_back(content_length(b));
                    return std::vector<Piece>{{concat(bytes_of(http_head("200 OK", headers)), b)}};
                  },
                  std::nullopt},
        HttpsCase{"seventeen headers",
                  [](const Bytes& b) {
                    // 16 fillers and the length make 17, one over the limit.
                    auto headers = filler_headers(16);
                    headers.push_back(content_length(b));
                    return std::vector<Piece>{{concat(bytes_of(http_head("200 OK", headers)), b)}};
                  },
                  TransportErrorKind::NetworkError, "too many headers"},
        HttpsCase{"not found",
                  [](const Bytes&) {
                    // The empty body could not be decoded as DNS, yet the status is what gets
                    // reported.
                    return std::vector<Piece>{
                        {bytes_of(http_head("404 Not Found", {"Content-Length: 0"}))}};
                  },
                  TransportErrorKind::WrongHttpStatus,
                  "the http response code was something other than 200 OK, received code: 404"},
        HttpsCase{"chunked body is not unframed",
                  [](const Bytes& b) {
                    // Builds one well-formed chunk: the size in hex, the body, and the closing
                    // chunk of size 0. The size line stays in front of the DNS bytes, so the
                    // message does not decode.
                    auto chunk = concat(bytes_of(fmt::format("{:x}\r\n", b.size())),
                                        concat(b, bytes_of("\r\n0\r\n\r\n")));
                    return std::vector<Piece>{{concat(
                        bytes_of(http_head("200 OK", {"Transfer-Encoding: chunked"})), chunk)}};
                  },
                  TransportErrorKind::ProtoError},
        HttpsCase{"announced body over the buffer",
                  [](const Bytes&) {
                    // All 5000 announced bytes are really sent, so the failure comes from the size
                    // and not from an early close.
                    return std::vector<Piece>{{concat(
                        bytes_of(http_head("200 OK", {"Content-Length: 5000"})), Bytes(5000, 0))}};
                  },
                  TransportErrorKind::WireError,
                  "couldn't parse response correctly from DNS wireformat"},
        HttpsCase{"head over the buffer",
                  [](const Bytes&) {
                    // The head never reaches its empty line, so the reader runs out of buffer
                    // while still looking for the end.
                    return std::vector<Piece>{
                        {bytes_of("HTTP/1.1 200 OK\r\nX-Long: " + std::string(5000, 'a'))}};
                  },
                  TransportErrorKind::WireError},
        HttpsCase{"closed inside the head",
                  [](const Bytes&) {
                    return std::vector<Piece>{{bytes_of("HTTP/1.1 200 OK\r\nContent-")}};
                  },
                  TransportErrorKind::NetworkError},
        HttpsCase{"closed inside the body",
                  [](const Bytes& b) {
                    // Five bytes arrive where the header announced the full body. The early close
                    // must be reported as a network error and not as a failed decode.
                    return std::vector<Piece>{
                        {concat(bytes_of(http_head("200 OK", {content_length(b)})),
                                Bytes(b.begin(), b.begin() + 5))}};
                  },
                  TransportErrorKind::NetworkError}),
    [](const auto& info) { return case_name(info.param.label); });

TEST(ResponseHeadTest, ParserFailuresUseTheHeadParsersWords) {
  struct Case {
    std::string head;
    std::string text;
  };
  // Each head has one defect and is otherwise well formed, so the text shows which check caught
  // it.
  std::vector<Case> cases = {
      {"HTTP/9 200 OK\r\n\r\n", "invalid HTTP version"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "invalid response status"},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", "invalid header name"},
      {"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n", "invalid Content-Length value"},
  };
  for (const auto& c : cases) {
    auto r = parse_response_head(c.head);
    ASSERT_FALSE(r) << c.head;
    EXPECT_EQ(r.error().kind(), TransportErrorKind::NetworkError);
    EXPECT_EQ(r.error().text(), c.text) << c.head;
  }
  auto ok = parse_response_head("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nX-A: b\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->content_length, 12u);
  // Content-Length is read into its own field and also stays in the list, which keeps the order of
  // arrival. X-A is therefore at index 1.
  ASSERT_EQ(ok->headers.size(), 2u);
  EXPECT_EQ(ok->headers[1], (std::pair<std::string, std::string>{"X-A", "b"}));
}

TEST(ResponseHeadTest, Utf8LossyReplacesBadSequences) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  // The literal is split because b is a hex digit and would otherwise become part of the escape.
  // The byte 0xff never occurs in UTF-8 and turns into U+FFFD, encoded as ef bf bd.
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  // The first two bytes of a three-byte sequence at the end give one replacement character, not
  // one per byte.
  EXPECT_EQ(utf8_lossy("end\xe2\x82"), "end\xef\xbf\xbd");
}

TEST(TransportErrorTest, TextsAndDebugForms) {
  // With no message the text falls back to the code; in the next check the message wins and the
  // code is left out.
  EXPECT_EQ(TransportError::tls(-9806, "").text(), "error code -9806");
  EXPECT_EQ(TransportError::tls(5, "handshake failure").text(), "handshake failure");
  EXPECT_EQ(TransportError::wire().debug(), "WireError");
  EXPECT_EQ(TransportError::wrong_http_status(503).debug(), "WrongHttpStatus(503)");
  EXPECT_EQ(TransportError::http("invalid token").text(), "invalid token");
  auto net = TransportError::network(Error(ErrorKind::ConnectionRefused, "Connection refused"));
  EXPECT_EQ(net.text(), "Connection refused");
  // Turning the error back gives the wrapped kind, so a caller can still see that the connection
  // was refused.
  EXPECT_EQ(net.to_error().kind(), ErrorKind::ConnectionRefused);
}

}  // namespace
}  // namespace tarvonic::dns::transport
