/*
 * Dials real loopback sockets through TcpDialer, with FakeHosts answering the name lookups, and
 * checks which address wins, which error comes back and which options the socket carries.
 * ClosedPort supplies an address that refuses and FullListener one on which a connect hangs;
 * together they drive the choice between address families. run_on drives each dial on the test's
 * io_context and hands back its result. The last test covers the outbound UDP sockets made from
 * the same DialOptions.
 */
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "component/dialer/tcp_dialer.hpp"
#include "component/dialer/udp.hpp"
#include "dialer_support.hpp"

namespace tarvonic::component::dialer {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using testing::FakeHosts;
using testing::FullListener;
using testing::run_on;
using namespace std::chrono_literals;

const auto kLo4 = make_address("127.0.0.1");
const auto kLo6 = make_address("::1");

// A port on which nothing listens (bound, never listening, so no one else takes it meanwhile).
struct ClosedPort {
  // Declared before holder, which is built on it and must be destroyed before it.
  asio::io_context io;
  tcp::socket holder{io};
  std::uint16_t port = 0;
  explicit ClosedPort(const asio::ip::address& addr) {
    holder.open(addr.is_v4() ? tcp::v4() : tcp::v6());
    // Port 0 makes the kernel choose; without a listen call, a TCP connect to that port is refused
    // at once.
    holder.bind({addr, 0});
    port = holder.local_endpoint().port();
  }
};

// A short limit keeps the tests that wait for a time-out fast; a loopback connect that can succeed
// takes far less.
DialOptions quick(std::chrono::milliseconds limit = 200ms) {
  DialOptions o;
  o.connect_timeout = limit;
  return o;
}

int sockopt(tcp::socket& s, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(s.native_handle(), level, name, &v, &len);
  return v;
}

TEST(DialerTest, SocketAddressAndDomain) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {kLo4, 0});
  const auto port = acceptor.local_endpoint().port();
  auto hosts_ptr = std::make_shared<FakeHosts>();
  FakeHosts& hosts = *hosts_ptr;
  // The table maps a name to addresses only; the port comes from the dialled Address.
  hosts.table["svc.test"] = {kLo4};
  auto ctx = hosts.context();

  auto direct = run_on(io, TcpDialer::connect(ctx, Address(SocketAddr(kLo4, port)), quick()));
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->remote_endpoint().port(), port);
  // A target given as a socket address must skip name resolution altogether; the named dial below
  // then brings the count to 1.
  EXPECT_EQ(hosts.lookups, 0);

  auto named = run_on(io, TcpDialer::connect(ctx, Address("svc.test", port), quick()));
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->remote_endpoint(), tcp::endpoint(kLo4, port));
  EXPECT_EQ(hosts.lookups, 1);

  auto unknown = run_on(io, TcpDialer::connect(ctx, Address("nowhere.test", port), quick()));
  ASSERT_FALSE(unknown);
  // The error must name the host that failed, so that a log line is of use without its context.
  EXPECT_NE(unknown.error().text().find("nowhere.test"), std::string::npos);
}

TEST(DialerTest, RefusalAndTimeOut) {
  asio::io_context io;
  auto hosts_ptr = std::make_shared<FakeHosts>();
  FakeHosts& hosts = *hosts_ptr;
  auto ctx = hosts.context();
  ClosedPort closed(kLo4);
  auto refused =
      run_on(io, TcpDialer::connect(ctx, Address(SocketAddr(kLo4, closed.port)), quick()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ConnectionRefused);

  // The opposite of the closed port: the connect gets no answer, so it ends through the 200 ms
  // limit and not through a refusal.
  FullListener full(kLo4, 0);
  auto hung = run_on(io, TcpDialer::connect(ctx, Address(SocketAddr(kLo4, full.port())), quick()));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(hung.error().text(), "timed out");
}

TEST(DialerTest, FamilyOrderFollowsIpv6First) {
  asio::io_context io;
  // IPv4 refuses on the port where IPv6 accepts.
  tcp::acceptor v6(io);
  v6.open(tcp::v6());
  // Without this the acceptor could take the IPv4 side of the port as well, and the IPv4 dial
  // would connect instead of being refused.
  v6.set_option(asio::ip::v6_only(true));
  v6.bind({kLo6, 0});
  v6.listen();
  const auto port = v6.local_endpoint().port();
  auto hosts_ptr = std::make_shared<FakeHosts>();
  FakeHosts& hosts = *hosts_ptr;
  // The table lists IPv4 first throughout, so the different outcomes below come from the
  // ipv6_first flag and not from the order of the addresses.
  hosts.table["dual.test"] = {kLo4, kLo6};

  // IPv4 goes first and its refusal decides, before IPv6 has started.
  auto v4_first =
      run_on(io, TcpDialer::connect(hosts.context(false), Address("dual.test", port), quick()));
  ASSERT_FALSE(v4_first);
  EXPECT_EQ(v4_first.error().kind(), ErrorKind::ConnectionRefused);

  // The same name and port now succeed because IPv6 is tried first and accepts.
  auto v6_first =
      run_on(io, TcpDialer::connect(hosts.context(true), Address("dual.test", port), quick()));
  ASSERT_TRUE(v6_first) << v6_first.error().text();
  EXPECT_EQ(v6_first->remote_endpoint().address(), kLo6);

  // A domain of one family is dialled in that family whatever the preference.
  hosts.table["v6.test"] = {kLo6};
  // IPv4 is preferred here, but the name has no IPv4 address, so the preference must not lead to a
  // failure.
  auto only6 =
      run_on(io, TcpDialer::connect(hosts.context(false), Address("v6.test", port), quick()));
  ASSERT_TRUE(only6) << only6.error().text();
}

TEST(DialerTest, TimedOutFamilyLeavesTheRaceToTheOther) {
  asio::io_context io;
  FullListener hung4(kLo4, 0);
  tcp::acceptor v6(io);
  v6.open(tcp::v6());
  v6.set_option(asio::ip::v6_only(true));
  // Both families share one port, because a domain target has a single port for all its addresses;
  // v6_only lets this bind succeed beside the IPv4 listener.
  v6.bind({kLo6, hung4.port()});
  v6.listen();
  auto hosts_ptr = std::make_shared<FakeHosts>();
  FakeHosts& hosts = *hosts_ptr;
  hosts.table["dual.test"] = {kLo4, kLo6};
  // Unlike the refusal in the test above, a hanging first family does not decide the dial: IPv4
  // gets no answer, IPv6 accepts on the same port, and the dial returns the IPv6 stream.
  auto won = run_on(io, TcpDialer::connect(hosts.context(false), Address("dual.test", hung4.port()),
                                           quick(100ms)));
  ASSERT_TRUE(won) << won.error().text();
  EXPECT_EQ(won->remote_endpoint().address(), kLo6);

  // IPv6 picks the port and IPv4 then takes the same one, so both families hang and the dial as a
  // whole must report a time-out.
  FullListener again6(kLo6, 0);
  FullListener again4(kLo4, again6.port());
  auto lost = run_on(io, TcpDialer::connect(hosts.context(false),
                                            Address("dual.test", again6.port()), quick(100ms)));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), ErrorKind::TimedOut);
}

TEST(DialerTest, SocketOptionsAndInterface) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {kLo4, 0});
  const Address target(SocketAddr(kLo4, acceptor.local_endpoint().port()));
  auto hosts_ptr = std::make_shared<FakeHosts>();
  FakeHosts& hosts = *hosts_ptr;
  auto ctx = hosts.context();

  DialOptions options = quick();
  options.nodelay = true;
  // TCP keepalive counts in whole seconds, so 30.5 s comes out as 30, both for the idle time and
  // for the interval between probes.
  options.keepalive = 30500ms;
  options.bind_interface = std::make_shared<net::InterfaceName>("lo");
  auto s = run_on(io, TcpDialer::connect(ctx, target, options));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(sockopt(*s, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(sockopt(*s, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(sockopt(*s, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(sockopt(*s, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  // The kernel reports the device by its index, so the name is translated for the comparison.
  EXPECT_EQ(sockopt(*s, SOL_SOCKET, SO_BINDTOIFINDEX), static_cast<int>(if_nametoindex("lo")));

  // A reload replaces the name; the next dial uses the new one.
  options.bind_interface->set("nosuchif0");
  auto unknown = run_on(io, TcpDialer::connect(ctx, target, options));
  ASSERT_FALSE(unknown);
  // Linux limits interface names to 15 characters plus the closing null, so 16 is the shortest
  // length that is too long. It must give InvalidInput, not a cut-off name.
  options.bind_interface->set(std::string(16, 'x'));
  auto too_long = run_on(io, TcpDialer::connect(ctx, target, options));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ErrorKind::InvalidInput);
}

TEST(DialerTest, OutboundUdpSockets) {
  asio::io_context io;
  DialOptions options;
  auto v4 = bind_outbound_udp_socket(io.get_executor(), false, options);
  ASSERT_TRUE(v4) << v4.error().text();
  // Without a configured local address the socket is bound to the unspecified one, and the kernel
  // has already assigned a port.
  EXPECT_EQ(v4->local_endpoint().address(), make_address("0.0.0.0"));
  EXPECT_NE(v4->local_endpoint().port(), 0);

  options.bind_interface = std::make_shared<net::InterfaceName>("lo");
  auto v6 = bind_outbound_udp_socket(io.get_executor(), true, options);
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(v6->local_endpoint().address(), make_address("::"));
  // Starts at 1 so that a failed getsockopt cannot pass for the expected 0.
  int v6only = 1;
  socklen_t len = sizeof v6only;
  ::getsockopt(v6->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
  EXPECT_EQ(v6only, 0);
  int index = 0;
  len = sizeof index;
  ::getsockopt(v6->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len);
  EXPECT_EQ(index, static_cast<int>(if_nametoindex("lo")));

  // The address is IPv4 and so is the requested socket, so it is used; the interface "lo" set
  // above still applies and owns that address.
  options.bind_local_addr = kLo4;
  auto local = bind_outbound_udp_socket(io.get_executor(), false, options);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->local_endpoint().address(), kLo4);
  // A name that matches no device makes the call fail instead of returning a socket that is not
  // tied to an interface.
  options.bind_interface->set("nosuchif0");
  EXPECT_FALSE(bind_outbound_udp_socket(io.get_executor(), false, options));
}

}  // namespace
}  // namespace tarvonic::component::dialer
