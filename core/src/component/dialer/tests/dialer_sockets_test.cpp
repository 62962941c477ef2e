/*
 * Checks listeners, UDP sockets and dials against the real kernel, mostly by reading socket
 * options back through sockopt. The last two tests need a network of their own, so they require
 * root and run their body in a child process, whose exit code is 0 on success or a number from 10
 * up that tells which step failed. VethNamespaces builds the two-sided network for the last test
 * and takes it down when it goes out of scope.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "component/dialer/listener.hpp"
#include "component/dialer/tcp_dialer.hpp"
#include "component/dialer/udp.hpp"
#include "dialer_support.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "loader_support.hpp"

namespace tarvonic::component::dialer {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using asio::ip::udp;
using testing::FakeHosts;
using testing::run_on;
using namespace std::chrono_literals;

int sockopt(int fd, int level, int name) {
  // Starts at -1 so that a failed getsockopt matches none of the values the tests expect, 0
  // included.
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(DialerSocketsTest, ReadsTheBacklog) {
  testing::TempDir dir;
  struct Case {
    const char* content;
    std::uint32_t backlog;
  };
  // Surrounding blanks are accepted, but anything else that is not one plain number falls back to
  // 128: letters, an empty file, two numbers, a leading sign, or 4294967296, which is 2^32 and so
  // one more than a uint32 holds.
  const Case cases[] = {
      {"4096\n", 4096}, {"  17 \n", 17},     {"abc\n", 128}, {"", 128},
      {"12 3", 128},    {"4294967296", 128}, {"+5", 128},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_backlog(testing::write_file(dir, "somaxconn", c.content)), c.backlog)
        << c.content;
  }
  EXPECT_EQ(read_backlog((dir.path() / "missing").string()), 128u);
}

TEST(DialerSocketsTest, TcpListeners) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, so the tests can run side by side; the real port is
  // read from local_endpoint.
  auto plain = bind_tcp_listener(io.get_executor(), SocketAddr(make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(plain) << plain.error().text();
  const int fd = plain->acceptor.native_handle();
  EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  // SO_ACCEPTCONN reads 1 only on a listening socket, so this shows that bind_tcp_listener has
  // called listen and not just bind.
  EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  tcp::socket client(io);
  client.connect(plain->acceptor.local_endpoint());
  tcp::socket accepted = plain->acceptor.accept();
  EXPECT_TRUE(accepted.is_open());

  // The IPv4 side of the port is taken: the listener comes up IPv6-only on it.
  tcp::acceptor v4(io, tcp::endpoint(make_address("0.0.0.0"), 0));
  const auto port = v4.local_endpoint().port();
  // A dual-stack bind on this port would clash with v4 above, so success here means the listener
  // fell back to IPv6 alone, which the V6ONLY check confirms.
  auto v6 = bind_tcp_listener(io.get_executor(), SocketAddr(make_address("::"), port), {});
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(sockopt(v6->acceptor.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
  // Both taken: the second bind's error.
  auto taken = bind_tcp_listener(io.get_executor(), SocketAddr(make_address("::"), port), {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ErrorKind::AddrInUse);

  // On a fresh port nothing holds the IPv4 side, so the fallback is not needed and the listener
  // stays dual-stack (V6ONLY 0).
  auto dual = bind_tcp_listener(io.get_executor(), SocketAddr(make_address("::"), 0), {});
  ASSERT_TRUE(dual);
  EXPECT_EQ(sockopt(dual->acceptor.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 0);

  ListenOptions fast;
  fast.fastopen = true;
  fast.nodelay = true;
  auto tfo = bind_tcp_listener(io.get_executor(), SocketAddr(make_address("127.0.0.1"), 0), fast);
  ASSERT_TRUE(tfo) << tfo.error().text();
  EXPECT_EQ(sockopt(tfo->acceptor.native_handle(), IPPROTO_TCP, TCP_FASTOPEN), 1);
  // No connection is accepted here; this checks only that the returned listener carries the option
  // along with its acceptor.
  EXPECT_TRUE(tfo->options.nodelay);

  // Buffer sizes reach the listener and, through it, every accepted connection (the system
  // doubles what it is asked for).
  ListenOptions sized;
  sized.send_buffer_size = 96 * 1024;
  sized.recv_buffer_size = 160 * 1024;
  auto big = bind_tcp_listener(io.get_executor(), SocketAddr(make_address("127.0.0.1"), 0), sized);
  ASSERT_TRUE(big) << big.error().text();
  // The comparison is "at least" because of the doubling: a request for 98304 bytes may read back
  // as 196608.
  EXPECT_GE(sockopt(big->acceptor.native_handle(), SOL_SOCKET, SO_SNDBUF), 96 * 1024);
  EXPECT_GE(sockopt(big->acceptor.native_handle(), SOL_SOCKET, SO_RCVBUF), 160 * 1024);
  tcp::socket sized_client(io);
  sized_client.connect(big->acceptor.local_endpoint());
  tcp::socket sized_accepted = big->acceptor.accept();
  // Compared with the listener's own value rather than the requested size, since the accepted
  // socket inherits whatever the kernel settled on.
  EXPECT_EQ(sockopt(sized_accepted.native_handle(), SOL_SOCKET, SO_RCVBUF),
            sockopt(big->acceptor.native_handle(), SOL_SOCKET, SO_RCVBUF));
  EXPECT_EQ(sockopt(sized_accepted.native_handle(), SOL_SOCKET, SO_SNDBUF),
            sockopt(big->acceptor.native_handle(), SOL_SOCKET, SO_SNDBUF));
}

TEST(DialerSocketsTest, UdpSockets) {
  asio::io_context io;
  auto v4 = bind_udp_socket(io.get_executor(), SocketAddr(make_address("0.0.0.0"), 0), {});
  ASSERT_TRUE(v4) << v4.error().text();
  // With IP_PMTUDISC_DO the kernel sets the don't-fragment bit and refuses datagrams larger than
  // the path MTU instead of splitting them; IPV6_DONTFRAG below is the IPv6 counterpart.
  EXPECT_EQ(sockopt(v4->native_handle(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
  EXPECT_NE(v4->local_endpoint().port(), 0);
  auto v6 = bind_udp_socket(io.get_executor(), SocketAddr(make_address("::"), 0), {});
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(sockopt(v6->native_handle(), IPPROTO_IPV6, IPV6_DONTFRAG), 1);
  EXPECT_EQ(sockopt(v6->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  // The dual-stack socket hears IPv4 peers.
  udp::socket peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
  // Sent to the IPv4 loopback address but to the IPv6 socket's port, so it arrives only if that
  // socket also takes IPv4 traffic.
  peer.send_to(asio::buffer("x", 1),
               udp::endpoint(make_address("127.0.0.1"), v6->local_endpoint().port()));
  char buf[4];
  udp::endpoint from;
  EXPECT_EQ(v6->receive_from(asio::buffer(buf), from), 1u);
}

// Linux defers the handshake of a fast-open connect only towards a server whose cookie it holds;
// without one the connect asks for a cookie and completes as usual. Server-side fast open is off
// by default, so the test turns it on in a network namespace of its own.
TEST(DialerSocketsTest, FastOpenDialReturnsAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  auto child = testing::run_in_child([] {
    // The child leaves the parent's network namespace, so the sysctl written below does not touch
    // the host. A new namespace starts with its loopback device down, hence the ip command that
    // follows.
    if (::unshare(CLONE_NEWNET) != 0) return 10;
    auto up = common::run_process({"ip", "link", "set", "lo", "up"}, std::chrono::seconds(10));
    if (!up || !up->success()) return 11;
    // The value is a bit mask: 1 enables fast open for clients and 2 for servers, so 3 enables
    // both. The temporary stream is closed, and so flushed, at the end of this condition, before
    // the listener is made.
    if (!(std::ofstream("/proc/sys/net/ipv4/tcp_fastopen") << "3")) return 12;
    asio::io_context io;
    auto hosts = std::make_shared<FakeHosts>();
    ListenOptions listen;
    listen.fastopen = true;
    auto listener =
        bind_tcp_listener(io.get_executor(), SocketAddr(make_address("127.0.0.1"), 0), listen);
    if (!listener) return 13;
    // Taken while the listener is open, because the same address is dialled again after it has
    // been closed.
    const Address target(SocketAddr(listener->acceptor.local_endpoint()));
    DialOptions options;
    options.fastopen = true;
    options.connect_timeout = 2s;
    // The first connection fetches the cookie.
    auto first = run_on(io, TcpDialer::connect(hosts->context(), target, options));
    if (!first) return 14;
    // Shows that the dialler set the option on the socket, whether or not this first handshake was
    // deferred.
    if (sockopt(first->native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT) != 1) return 15;
    // A full exchange of one byte makes sure the handshake has finished, and with it the delivery
    // of the cookie, before the sockets are closed.
    asio::write(*first, asio::buffer("a", 1));
    tcp::socket accepted = listener->acceptor.accept();
    char buf[4];
    if (accepted.read_some(asio::buffer(buf)) != 1) return 16;
    accepted.close();
    first->close();
    listener->acceptor.close();
    // Nothing listens any more, yet the dial yields a stream; the refusal shows on first use.
    auto later = run_on(io, TcpDialer::connect(hosts->context(), target, options));
    if (!later) return 17;
    boost::system::error_code ec;
    // With the cookie held, this write is what sends the SYN. The refusal may surface here or only
    // on the read after it, so the read is tried when the write reports no error, and one of the
    // two must fail.
    asio::write(*later, asio::buffer("hello", 5), ec);
    if (!ec) later->read_some(asio::buffer(buf), ec);
    if (!ec) return 18;
    // The counter-check: without fast open the same dial waits for the handshake and reports the
    // refusal itself, which proves that the port really is closed.
    options.fastopen = false;
    auto plain = run_on(io, TcpDialer::connect(hosts->context(), target, options));
    return !plain && plain.error().kind() == ErrorKind::ConnectionRefused ? 0 : 19;
  });
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

// Two namespaces of the test's own joined by a veth pair; the dialler's side is "tvxa<n>".
class VethNamespaces {
 public:
  VethNamespaces() {
    // At most five digits, so "tvxa" plus the id has at most 9 characters and stays within the 15
    // that Linux allows for an interface name.
    const std::string id = std::to_string(::getpid() % 100000);
    ns_client_ = "tvx-c-" + id;
    ns_server_ = "tvx-s-" + id;
    veth_ = "tvxa" + id;
    const std::string peer = "tvxb" + id;
    // The chain stops at the first command that fails and leaves ok_ false. The order matters:
    // both namespaces must exist before the veth ends move into them, and moving a device drops
    // its addresses, so these are assigned only afterwards, with "-n" naming the namespace to work
    // in.
    ok_ = ip({"netns", "add", ns_client_}) && ip({"netns", "add", ns_server_}) &&
          ip({"link", "add", veth_, "type", "veth", "peer", "name", peer}) &&
          ip({"link", "set", veth_, "netns", ns_client_}) &&
          ip({"link", "set", peer, "netns", ns_server_}) &&
          ip({"-n", ns_client_, "addr", "add", "192.0.2.1/24", "dev", veth_}) &&
          ip({"-n", ns_server_, "addr", "add", "192.0.2.2/24", "dev", peer}) &&
          ip({"-n", ns_client_, "link", "set", veth_, "up"}) &&
          ip({"-n", ns_client_, "link", "set", "lo", "up"}) &&
          ip({"-n", ns_server_, "link", "set", peer, "up"});
  }
  ~VethNamespaces() {
    // Deleting a namespace also destroys the veth end inside it, and its peer with it. Results are
    // ignored, so this also runs after a set-up that stopped halfway.
    ip({"netns", "del", ns_client_});
    ip({"netns", "del", ns_server_});
  }
  bool ok() const { return ok_; }
  const std::string& veth() const { return veth_; }

  // Moves the calling thread into a namespace; sockets made afterwards belong to it.
  bool enter(bool server) const {
    const std::string path = "/run/netns/" + (server ? ns_server_ : ns_client_);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The thread stays in the namespace after the descriptor is closed; the descriptor is needed
    // only for the switch.
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
  }

 private:
  // Runs the ip tool with the arguments as a list, without a shell; false if it cannot be run,
  // exceeds ten seconds or exits with an error.
  static bool ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = common::run_process(argv, std::chrono::seconds(10));
    return r && r->success();
  }

  std::string ns_client_;
  std::string ns_server_;
  std::string veth_;
  bool ok_ = false;
};

TEST(DialerSocketsTest, BindsToAVethInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  VethNamespaces ns;
  ASSERT_TRUE(ns.ok()) << "could not set up the namespaces";
  // setns changes the thread it runs on, so the namespaces are entered in a child process.
  auto child = testing::run_in_child([&] {
    asio::io_context io;
    if (!ns.enter(true)) return 10;
    // A socket keeps the namespace it was made in, so this acceptor goes on listening on the
    // server's side after the thread moves to the client's side below.
    tcp::acceptor server(io, tcp::endpoint(make_address("192.0.2.2"), 0));
    const SocketAddr target(make_address("192.0.2.2"), server.local_endpoint().port());
    if (!ns.enter(false)) return 11;
    auto hosts = std::make_shared<FakeHosts>();
    DialOptions options;
    options.connect_timeout = 2s;
    // The name is held by shared pointer, so the calls to set further down change what later dials
    // with the same options see.
    options.bind_interface = std::make_shared<net::InterfaceName>(ns.veth());
    auto bound = run_on(io, TcpDialer::connect(hosts->context(), Address(target), options));
    if (!bound) {
      std::fprintf(stderr, "dial over the veth: %s\n", bound.error().text().c_str());
      return 12;
    }
    // Looked up after entering the client's namespace, because interface indexes are numbered
    // separately in each namespace.
    const int index = static_cast<int>(::if_nametoindex(ns.veth().c_str()));
    if (index == 0 || sockopt(bound->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX) != index) {
      return 13;
    }
    // Bound to the loopback device the same address cannot be reached.
    options.bind_interface->set("lo");
    // The loopback device is up in this namespace, so the dial fails because the server cannot be
    // reached through it and not because the device is missing or down.
    auto wrong = run_on(io, TcpDialer::connect(hosts->context(), Address(target), options));
    if (wrong) return 14;
    // Outbound UDP sockets are bound the same way.
    options.bind_interface->set(ns.veth());
    auto udp = bind_outbound_udp_socket(io.get_executor(), false, options);
    if (!udp || sockopt(udp->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX) != index) return 15;
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

}  // namespace
}  // namespace tarvonic::component::dialer
