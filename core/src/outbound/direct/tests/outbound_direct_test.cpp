/*
 * Exercises the rejecting and the direct outbound, the latter against real loopback sockets, with
 * `FakeHosts` supplying the name table and counting lookups. Each test takes the result of one
 * coroutine from `run_on` before it goes on, so blocking calls on the server's sockets can
 * alternate with the outbound's coroutines. The order matters: a blocking receive has to follow
 * the send that feeds it. The logging test runs in a child process and reports through its exit
 * code.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "component/dialer/dial_options.hpp"
#include "dialer_support.hpp"
#include "dravik-tracing/filter.hpp"
#include "dravik-tracing/pipeline.hpp"
#include "loader_support.hpp"
#include "outbound/direct/direct_connector.hpp"
#include "outbound/reject/reject_connector.hpp"

namespace tarvonic::outbound {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using asio::ip::udp;
using component::dialer::DialOptions;
using testing::FakeHosts;
using testing::run_on;

const auto kLo4 = make_address("127.0.0.1");
const auto kLo6 = make_address("::1");

// The span points into the characters of `s`, so they must outlive the send; the callers here pass
// string literals.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Port 40000 is just the session's recorded client; the direct connector reads nothing but the
// destination.
Session udp_to(Address dest) { return Session::new_udp(SocketAddr(kLo4, 40000), dest, "TEST"); }

// Sends one datagram from `server` to `to`, synchronously.
void reply(udp::socket& server, const std::string& text, const udp::endpoint& to) {
  server.send_to(asio::buffer(text), to);
}

TEST(OutboundRejectTest, EveryRequestIsDropped) {
  asio::io_context io;
  auto hosts = std::make_shared<FakeHosts>();
  auto ctx = hosts->context();
  reject::RejectConnector reject;
  DialOptions dial;
  auto session = Session::new_tcp(SocketAddr(kLo4, 1), Address("a.test", 80), "TEST");
  auto stream = run_on(io, reject.connect_stream(ctx, session, dial));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), ErrorKind::Other);
  EXPECT_EQ(stream.error().text(), "dropped");
  auto datagram = run_on(io, reject.connect_datagram(ctx, session, dial));
  ASSERT_FALSE(datagram);
  EXPECT_EQ(datagram.error().kind(), ErrorKind::Other);
  EXPECT_EQ(datagram.error().text(), "dropped");
  // The session names a domain, so a count of zero shows that the request was dropped without
  // resolving it.
  EXPECT_EQ(hosts->lookups, 0);
}

TEST(OutboundDirectTest, StreamReachesTheDestination) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the session then takes from `local_endpoint`.
  tcp::acceptor acceptor(io, {kLo4, 0});
  auto hosts = std::make_shared<FakeHosts>();
  hosts->table["echo.test"] = {kLo4};
  direct::DirectConnector direct;
  DialOptions dial;
  auto session = Session::new_tcp(SocketAddr(kLo4, 1),
                                  Address("echo.test", acceptor.local_endpoint().port()), "TEST");
  auto stream = run_on(io, direct.connect_stream(hosts->context(), session, dial));
  ASSERT_TRUE(stream) << stream.error().text();
  // The system finishes the handshake for a listening socket by itself, so the connect above could
  // complete before this accept was called.
  tcp::socket peer = acceptor.accept();

  auto written = run_on(io, write_all(**stream, bytes("ping")));
  ASSERT_TRUE(written);
  char got[4];
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(std::string(got, 4), "ping");
  asio::write(peer, asio::buffer(std::string("pong")));
  std::uint8_t back[16];
  auto n = run_on(io, (*stream)->read(back));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(back, back + *n), "pong");

  // Shutting down ends our sending side only: the peer sees the end, replies still arrive.
  ASSERT_TRUE(run_on(io, (*stream)->shutdown()));
  boost::system::error_code ec;
  EXPECT_EQ(peer.read_some(asio::buffer(got), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  asio::write(peer, asio::buffer(std::string("late")));
  peer.close();
  n = run_on(io, (*stream)->read(back));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(back, back + *n), "late");
  // The peer's close is queued behind its data: the read before this one gave "late", and this one
  // gives the end, which must appear as 0 bytes and not as an error.
  n = run_on(io, (*stream)->read(back));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(OutboundDirectTest, DatagramToSocketAddress) {
  asio::io_context io;
  udp::socket server(io, {kLo4, 0});
  auto hosts = std::make_shared<FakeHosts>();
  direct::DirectConnector direct;
  DialOptions dial;
  const SocketAddr target(kLo4, server.local_endpoint().port());
  auto datagram =
      run_on(io, direct.connect_datagram(hosts->context(), udp_to(Address(target)), dial));
  ASSERT_TRUE(datagram) << datagram.error().text();
  // `split` can only be called on an rvalue, hence the move; from here on the halves own the
  // socket.
  auto halves = std::move(**datagram).split();

  auto sent = run_on(io, halves.send->send_to(bytes("hello"), Address(target)));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 5u);
  char buf[16];
  udp::endpoint client;
  std::size_t got = server.receive_from(asio::buffer(buf), client);
  EXPECT_EQ(std::string(buf, got), "hello");
  EXPECT_TRUE(client.address().is_v4());

  // Closing the send half changes nothing for the receive half.
  ASSERT_TRUE(run_on(io, halves.send->close()));
  // The datagram waits in the client socket's receive buffer until `recv_from` is started below.
  reply(server, "world", client);
  std::uint8_t in[16];
  auto r = run_on(io, halves.recv->recv_from(in));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string(in, in + r->first), "world");
  EXPECT_EQ(r->second, Address(target));
  // A plain address needs no lookup, neither when the socket is made nor when the datagram is
  // sent.
  EXPECT_EQ(hosts->lookups, 0);
}

TEST(OutboundDirectTest, DatagramMapsDomainsBothWays) {
  asio::io_context io;
  udp::socket server(io, {kLo4, 0});
  // Shares the server's IP address and differs only in its port, so its reply shows that a domain
  // is matched on address and port together.
  udp::socket stranger(io, {kLo4, 0});
  const auto port = server.local_endpoint().port();
  auto hosts = std::make_shared<FakeHosts>();
  hosts->table["dns.test"] = {kLo6, kLo4};  // the last address of the answer is used
  direct::DirectConnector direct;
  DialOptions dial;
  const Address domain("dns.test", port);
  auto datagram = run_on(io, direct.connect_datagram(hosts->context(), udp_to(domain), dial));
  ASSERT_TRUE(datagram) << datagram.error().text();
  auto halves = std::move(**datagram).split();
  // Connecting looks the domain up just to choose the socket's family and does not fill the
  // datagram's table, which is why the first send has to ask again.
  EXPECT_EQ(hosts->lookups, 1);

  for (int i = 0; i < 2; ++i) {
    auto sent = run_on(io, halves.send->send_to(bytes("q"), domain));
    ASSERT_TRUE(sent) << sent.error().text();
  }
  EXPECT_EQ(hosts->lookups, 2);  // one for the socket, one for the first datagram
  char buf[16];
  udp::endpoint client;
  server.receive_from(asio::buffer(buf), client);
  server.receive_from(asio::buffer(buf), client);

  std::uint8_t in[16];
  reply(server, "answer", client);
  auto r = run_on(io, halves.recv->recv_from(in));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, domain);

  reply(stranger, "other", client);
  r = run_on(io, halves.recv->recv_from(in));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, Address(SocketAddr(kLo4, stranger.local_endpoint().port())));

  // A failed resolution fails that datagram only and caches nothing.
  auto missing = run_on(io, halves.send->send_to(bytes("q"), Address("gone.test", port)));
  ASSERT_FALSE(missing);
  // The name gets its address only after the failure; had that failure been stored, the next send
  // would fail too.
  hosts->table["gone.test"] = {kLo4};
  EXPECT_TRUE(run_on(io, halves.send->send_to(bytes("q"), Address("gone.test", port))));
}

TEST(OutboundDirectTest, DatagramSocketFamily) {
  asio::io_context io;
  udp::socket server4(io, {kLo4, 0});
  udp::socket server6(io, {kLo6, 0});
  auto hosts = std::make_shared<FakeHosts>();
  hosts->table["v6only.test"] = {kLo6};
  hosts->table["dual.test"] = {kLo4, kLo6};
  direct::DirectConnector direct;
  DialOptions dial;
  struct Case {
    std::string host;
    bool ipv6_first;
    bool v6_socket;
  };
  // "v6only.test" has no IPv4 address, so the IPv4 preference is passed over and an IPv6 socket is
  // made. "dual.test" has both families, so there the preference alone decides.
  for (const auto& c : {Case{"v6only.test", false, true}, Case{"dual.test", false, false},
                        Case{"dual.test", true, true}}) {
    auto datagram = run_on(io, direct.connect_datagram(hosts->context(c.ipv6_first),
                                                       udp_to(Address(c.host, 53)), dial));
    ASSERT_TRUE(datagram) << c.host;
    auto halves = std::move(**datagram).split();
    // Only an IPv6 socket reaches an IPv6 peer.
    const SocketAddr target6(kLo6, server6.local_endpoint().port());
    // Whether this send succeeds is how the test learns the socket's family, which the datagram
    // interface is not asked for.
    auto to6 = run_on(io, halves.send->send_to(bytes("x"), Address(target6)));
    EXPECT_EQ(to6.has_value(), c.v6_socket) << c.host;
    // Either reaches an IPv4 peer, the dual-stack one too, and replies read as plain IPv4.
    const SocketAddr target4(kLo4, server4.local_endpoint().port());
    auto to4 = run_on(io, halves.send->send_to(bytes("x"), Address(target4)));
    ASSERT_TRUE(to4) << c.host << ": " << to4.error().text();
    char buf[4];
    udp::endpoint client;
    server4.receive_from(asio::buffer(buf), client);
    reply(server4, "y", client);
    std::uint8_t in[4];
    auto r = run_on(io, halves.recv->recv_from(in));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, Address(target4)) << c.host;
    // Takes the datagram out of the queue before the next case. The call blocks, so without the
    // condition the IPv4 case would wait here for something that was not sent.
    if (to6) server6.receive_from(asio::buffer(buf), client);
  }

  // A known name with no addresses: the lookup itself succeeds, and the connector has to turn the
  // empty list into an error.
  hosts->table["none.test"] = {};
  auto empty =
      run_on(io, direct.connect_datagram(hosts->context(), udp_to(Address("none.test", 53)), dial));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "resolved empty address");
}

// The mapping lines are DEBUG events; the process-wide log can be set up once, so in a child.
TEST(OutboundDirectTest, MappingIsLogged) {
  // The returned number becomes the child's exit code and tells which step failed: 10 for
  // installing the log, 11 for connecting, 12 and 13 for the sends, 14 for the receive and 20 for
  // wrong line counts.
  auto child = testing::run_in_child([] {
    auto capture = std::make_shared<testing::CaptureWriter>();
    if (!tracing::install(tracing::Filter::of_level(tracing::Level::Trace), capture)) return 10;
    asio::io_context io;
    udp::socket server(io, {kLo4, 0});
    const auto port = server.local_endpoint().port();
    auto hosts = std::make_shared<FakeHosts>();
    hosts->table["dns.test"] = {kLo4};
    direct::DirectConnector direct;
    DialOptions dial;
    const Address domain("dns.test", port);
    auto datagram = run_on(io, direct.connect_datagram(hosts->context(), udp_to(domain), dial));
    if (!datagram) return 11;
    auto halves = std::move(**datagram).split();
    if (!run_on(io, halves.send->send_to(bytes("q"), domain))) return 12;
    // The second send finds the stored entry, and `resolve` logs the mapping on that path as well.
    if (!run_on(io, halves.send->send_to(bytes("q"), domain))) return 13;
    char buf[4];
    udp::endpoint client;
    // One of the two queued datagrams is enough, since it is read for the client's endpoint.
    server.receive_from(asio::buffer(buf), client);
    reply(server, "a", client);
    std::uint8_t in[4];
    if (!run_on(io, halves.recv->recv_from(in))) return 14;
    const std::string key = fmt::format("dns.test:{}", port);
    const std::string addr = fmt::format("127.0.0.1:{}", port);
    int domain_lines = 0;
    int addr_lines = 0;
    // Other code may log too at this level, so lines are counted by their content and the total is
    // left alone.
    for (const auto& line : capture->lines()) {
      if (line.find("mapped domain: " + key + " -> " + addr) != std::string::npos) ++domain_lines;
      if (line.find("mapped addr: " + addr + " -> " + key) != std::string::npos) ++addr_lines;
    }
    // Two sends make two domain lines, and the single reply makes one address line.
    return domain_lines == 2 && addr_lines == 1 ? 0 : 20;
  });
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

}  // namespace
}  // namespace tarvonic::outbound
