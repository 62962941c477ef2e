/*
 * Runs DnsClient exchanges against loopback peers and checks what the caller gets back: the reply
 * as the server sent it, a timeout that has no cause, or a wrapped failure whose cause is the
 * transport's own error. Client and peers share the fixture's io_context, so a peer makes progress
 * only while `run` is turning it. The last test needs no network and checks the text of durations.
 */
#include "dravik/dns/client.hpp"
#include "dravik/dns/transport/time_limit.hpp"
#include "dravik/tests/dns_transport_support.hpp"

namespace tarvonic::dns {
namespace {

using namespace dns::testing;

class DnsClientTest : public AsioTest {
 protected:
  // Holds no interface name, which leaves the client unbound to an interface; tests that need a
  // name make their own holder.
  net::InterfaceHolder no_interface = std::make_shared<net::InterfaceName>();
};

TEST_F(DnsClientTest, SilentServersEndAtTheLimit) {
  SilentUdpPeer udp(io);
  SilentTcpPeer tcp(io);
  auto query = query_of("www.example.com.");
  // The TCP listener never completes a TLS handshake either.
  for (const auto& server : {server_at(NameServerProtocol::Udp, udp.addr()),
                             server_at(NameServerProtocol::Tcp, tcp.addr()),
                             server_at(NameServerProtocol::Tls, tcp.addr()),
                             server_at(NameServerProtocol::Https, tcp.addr(), "localhost", "/")}) {
    DnsClient client(server, no_interface);
    auto reply = run(client.exchange(query, 300ms));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(reply.error().text(), "sending DNS request timeout 300ms");
    // The limit passing is the whole story, so nothing sits beneath it, unlike the wrapped failure
    // of a transport.
    EXPECT_EQ(reply.error().cause(), nullptr);
  }
}

TEST_F(DnsClientTest, TheResolversLimitReadsFiveSeconds) {
  SilentUdpPeer udp(io);
  DnsClient client(server_at(NameServerProtocol::Udp, udp.addr()), no_interface);
  auto reply = run(client.exchange(query_of("www.example.com."), 5s));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "sending DNS request timeout 5s");
  // Reads what the kernel queued on the peer's socket, which tells a silent server from a query
  // that never left.
  EXPECT_GT(udp.pending_bytes(), 0u) << "the query was sent";
}

TEST_F(DnsClientTest, TransportFailuresAreWrapped) {
  asio::ip::tcp::acceptor closed(io,
                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto addr = closed.local_endpoint();
  // The port is read first, since a closed acceptor has no endpoint. With the listener gone, the
  // kernel refuses a connect to that port.
  closed.close();
  DnsClient client(server_at(NameServerProtocol::Tcp, addr), no_interface);
  auto reply = run(client.exchange(query_of("www.example.com."), 5s));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "sending DNS request failed");
  ASSERT_NE(reply.error().cause(), nullptr);
  EXPECT_EQ(reply.error().cause()->kind(), ErrorKind::ConnectionRefused);
}

TEST_F(DnsClientTest, ReplyIsReturnedUntouchedUnderAnyLimit) {
  UdpPeer peer(io);
  peer.serve([](const Message& q) {
    auto reply = answer_to(q, {a_record("www.example.com.", 300, "192.0.2.1")});
    // `answer_to` leaves this flag as the query had it, so setting it here shows that the client
    // passes on what the server sent.
    reply.header.authentic_data = true;
    return std::vector<Bytes>{wire_of(reply)};
  });
  DnsClient client(server_at(NameServerProtocol::Udp, peer.addr()), no_interface);
  auto query = query_of("www.example.com.", RecordType::A, 0xbeef);
  // A limit far past what the clock can add is cut to thirty years.
  auto reply = run(client.exchange(query, std::chrono::nanoseconds::max()));
  ASSERT_TRUE(reply) << reply.error().chain_text();
  auto expected = answer_to(query, {a_record("www.example.com.", 300, "192.0.2.1")});
  expected.header.authentic_data = true;
  EXPECT_TRUE(*reply == expected) << reply->debug();
}

TEST_F(DnsClientTest, ReloadedInterfaceNameCountsFromTheNextExchange) {
  UdpPeer peer(io);
  peer.serve([](const Message& q) { return std::vector<Bytes>{wire_of(answer_to(q, {}))}; });
  // Linux interface names hold at most 15 characters, so 16 are refused as InvalidInput before a
  // datagram goes out.
  auto holder = std::make_shared<net::InterfaceName>(std::string(16, 'x'));
  DnsClient client(server_at(NameServerProtocol::Udp, peer.addr()), holder);
  auto query = query_of("www.example.com.");

  auto refused = run(client.exchange(query, 5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sending DNS request failed");
  EXPECT_EQ(refused.error().cause()->kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(peer.received(), 0u);

  // The client keeps sharing the holder, so clearing the name here reaches it without building a
  // new client.
  holder->set(std::nullopt);
  auto reply = run(client.exchange(query, 5s));
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_EQ(peer.received(), 1u);
}

TEST(DurationTextTest, WritesTheShortestUnit) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // The largest unit with a nonzero whole part is taken, and trailing zeros of the fraction go:
  // 1500 ns reads 1.5µs, while one nanosecond past a second needs all nine decimals. Zero has no
  // such unit and falls to ns.
  for (const auto& c :
       {Case{5s, "5s"}, Case{2500ms, "2.5s"}, Case{300ms, "300ms"},
        Case{nanoseconds(1'500'000), "1.5ms"}, Case{nanoseconds(1500), "1.5µs"},
        Case{nanoseconds(20), "20ns"}, Case{nanoseconds(1'000'000'001), "1.000000001s"},
        Case{nanoseconds(0), "0ns"}}) {
    EXPECT_EQ(transport::duration_text(c.d), c.text);
  }
}

}  // namespace
}  // namespace tarvonic::dns
