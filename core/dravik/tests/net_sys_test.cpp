/*
 * Runs the socket helpers against real loopback sockets: binding an IPv6 socket that also serves
 * IPv4, tying a socket to an interface, and connecting over TCP with options and a time limit. The
 * small helpers prepare ports and sockets, send a datagram to prove that a bind works, and drive a
 * coroutine to its end. The tests count on Linux, on its interface lo, and on IPv6 loopback.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <thread>

#include "dravik/net/sys.hpp"
#include "dravik/net/tcp.hpp"

namespace tarvonic::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

const auto kAny6 = asio::ip::address_v6::any();

// Port 0 lets the system choose. The socket closes on return, so the caller can bind the number
// itself.
std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v6::any(), 0));
  return s.local_endpoint().port();
}

// Returns the socket unbound, because Linux lets the IPv6-only setting change only before the
// bind. After assign, Asio owns the descriptor and closes it.
udp::socket v6_socket(asio::io_context& io) {
  udp::socket s(io);
  s.assign(udp::v6(), open_socket(Family::V6, SOCK_DGRAM).value());
  return s;
}

// Sends one byte from an address to the same address and polls for it 100 times, 5 ms apart. A
// false result therefore takes about half a second.
bool receives(udp::socket& s, const char* from, std::uint16_t port) {
  asio::io_context io;
  udp::socket sender(io, udp::endpoint(asio::ip::make_address(from), 0));
  sender.send_to(asio::buffer("x", 1), udp::endpoint(asio::ip::make_address(from), port));
  // Without this, a datagram that never arrives would block the receive for good.
  s.non_blocking(true);
  char buf[8];
  boost::system::error_code ec;
  for (int i = 0; i < 100; ++i) {
    if (s.receive(asio::buffer(buf), 0, ec) == 1) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(BindDualStackTest, ServesBothFamiliesWhenThePortIsFree) {
  asio::io_context io;
  auto port = free_udp_port();
  auto s = v6_socket(io);
  ASSERT_TRUE(bind_dual_stack(s.native_handle(), kAny6, port, false));
  EXPECT_TRUE(receives(s, "127.0.0.1", port));
  EXPECT_TRUE(receives(s, "::1", port));
}

TEST(BindDualStackTest, FallsBackToIpv6OnlyWhenIpv4IsTaken) {
  asio::io_context io;
  auto port = free_udp_port();
  // This IPv4 socket holds the port, so a bind for both families clashes. The retry with IPv6
  // alone has to succeed and count as success.
  udp::socket v4(io, udp::endpoint(asio::ip::address_v4::any(), port));
  auto s = v6_socket(io);
  ASSERT_TRUE(bind_dual_stack(s.native_handle(), kAny6, port, false));
  EXPECT_TRUE(receives(s, "::1", port));
  EXPECT_FALSE(receives(s, "127.0.0.1", port));
}

TEST(BindDualStackTest, DualStackHolderMakesBothBindsFail) {
  asio::io_context io;
  auto port = free_udp_port();
  auto holder = v6_socket(io);
  ASSERT_TRUE(bind_dual_stack(holder.native_handle(), kAny6, port, false));
  auto s = v6_socket(io);
  // The holder occupies the port for both families, so the IPv6-only retry fails too, and the
  // caller sees the address as in use.
  auto r = bind_dual_stack(s.native_handle(), kAny6, port, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AddrInUse);
  auto only = bind_dual_stack(s.native_handle(), kAny6, port, true);
  EXPECT_FALSE(only);
}

TEST(BindToInterfaceTest, NamesAreCheckedAndLooked) {
  asio::io_context io;
  auto s = v6_socket(io);
  // The name has 16 characters, while Linux allows 15 and a closing zero.
  auto long_name = bind_to_interface(s.native_handle(), "0123456789abcdef", Family::V6);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().kind(), ErrorKind::InvalidInput);
  // This name is well formed, so the failure has to come from finding no such interface; the test
  // machine must not have one.
  auto missing = bind_to_interface(s.native_handle(), "en0", Family::V6);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text().empty());
}

// Blocks until the coroutine has finished, which is why it may capture locals by reference. The
// io_context is stopped afterwards, so a second run on the same one needs restart() first. The
// optional spares T a default constructor.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  io.run();
  return std::move(*out);
}

int sockopt(tcp::socket& s, int level, int option) {
  // Starting at -1 keeps a failed getsockopt from looking like an option that is 0 or 1.
  int v = -1;
  socklen_t len = sizeof(v);
  ::getsockopt(s.native_handle(), level, option, &v, &len);
  return v;
}

TEST(ConnectTcpTest, AppliesOptionsAndIgnoresBindAddressOfTheOtherFamily) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("::1"), 0));
  SocketOptions options;
  options.no_delay = true;
  // The kernel counts these times in whole seconds, so 2.5 s is expected below as 2.
  options.keep_alive = 2500ms;
  // An IPv6 socket cannot be bound to this address; the connection succeeds only if it is passed
  // over.
  options.bind_addr = asio::ip::make_address("127.0.0.1");
  options.interface = std::make_shared<InterfaceName>("lo");
  auto r = run(io, connect_tcp(listener.local_endpoint(), options));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(sockopt(*r, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(sockopt(*r, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(sockopt(*r, IPPROTO_TCP, TCP_KEEPIDLE), 2);
  EXPECT_EQ(sockopt(*r, IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_NE(::fcntl(r->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  // Opened non-blocking, and Asio knows it (no second flag setting); the connection carries
  // bytes both ways.
  EXPECT_NE(::fcntl(r->native_handle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(r->native_non_blocking());
  tcp::socket server(io);
  // Accepting after the connect works because the kernel completes the handshake in the listen
  // queue.
  listener.accept(server);
  asio::write(*r, asio::buffer(std::string("ping")));
  std::string got(4, '\0');
  asio::read(server, asio::buffer(got));
  EXPECT_EQ(got, "ping");
  asio::write(server, asio::buffer(std::string("pong")));
  asio::read(*r, asio::buffer(got));
  EXPECT_EQ(got, "pong");
}

TEST(ConnectTcpTest, FailuresAreReported) {
  asio::io_context io;
  std::uint16_t closed_port;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor closes at the end of the block, so nothing listens on this port and a connect
    // is refused at once.
    closed_port = a.local_endpoint().port();
  }
  auto refused = run(io, connect_tcp({asio::ip::make_address("127.0.0.1"), closed_port}, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ConnectionRefused);

  // The first run left the io_context stopped; without this the next coroutine would not start and
  // there would be no result to return.
  io.restart();
  SocketOptions bad_if;
  bad_if.interface = std::make_shared<InterfaceName>("en0");
  auto no_if = run(io, connect_tcp({asio::ip::make_address("127.0.0.1"), closed_port}, bad_if));
  EXPECT_FALSE(no_if);
}

TEST(ConnectTcpTest, TimesOutWhenSynsAreDropped) {
  // A listener that never accepts, with its queue filled, drops further SYNs.
  asio::io_context io;
  tcp::acceptor listener(io);
  listener.open(tcp::v4());
  listener.bind({asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(0);
  std::vector<tcp::socket> fillers;
  auto target = listener.local_endpoint();
  // Linux still queues a connection with a backlog of 0, so several are started. The vector keeps
  // them open until the test ends.
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(io);
    fillers.back().assign(tcp::v4(), open_socket(Family::V4, SOCK_STREAM).value());
    ::connect(fillers.back().native_handle(), target.data(), target.size());
  }
  SocketOptions options;
  options.connect_timeout = 300ms;
  auto r = run(io, connect_tcp(listener.local_endpoint(), options));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
}

TEST(ConnectTcpTest, LimitDefaultsToThreeSecondsAndIsCapped) {
  SocketOptions options;
  EXPECT_EQ(connect_limit(options), 3s);
  // Adding this maximum to a clock reading would overflow 64 bits. The cap is about 9.5e17 ns,
  // roughly a tenth of the largest value, which leaves room for the sum.
  options.connect_timeout = std::chrono::nanoseconds::max();
  EXPECT_EQ(connect_limit(options), std::chrono::seconds(946'080'000));
}

TEST(InterfaceNameTest, ReloadReplacesTheName) {
  InterfaceName holder("eth0");
  EXPECT_EQ(holder.get(), "eth0");
  holder.set(std::nullopt);
  EXPECT_FALSE(holder.get());
}

}  // namespace
}  // namespace tarvonic::net
