// The listener's options on the connections it accepts, as the HTTP, SOCKS and transparent
// inbounds take them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <thread>

#include "inbound/listener/listen_socket.hpp"

namespace tarvonic {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// A client connected to a fresh loopback listener with the given options, and what the
// listener accepted (empty when it did not come in time).
struct Accepted {
  explicit Accepted(const inbound::listener::InboundSocketOptions& options) {
    auto acceptor = inbound::listener::bind_tcp_listener(
        io.get_executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0), options);
    if (!acceptor) {
      ADD_FAILURE() << acceptor.error().text();
      return;
    }
    client.connect(acceptor->local_endpoint());
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await inbound::listener::accept_cloexec(*acceptor, io.get_executor());
        },
        asio::detached);
    io.run_for(5s);
  }
  asio::io_context io;
  tcp::socket client{io};
  std::optional<Result<std::pair<tcp::socket, SocketAddr>>> got;
};

TEST(AcceptedOptionsTest, NoDelayAndKeepAliveReachTheAcceptedSocket) {
  struct Case {
    const char* name;
    inbound::listener::InboundSocketOptions options;
    int nodelay;
    int keepalive;
    int idle;  // -1: not looked at
  };
  inbound::listener::InboundSocketOptions plain;
  inbound::listener::InboundSocketOptions fast;
  fast.no_delay = true;
  fast.keep_alive = 25s;
  const std::vector<Case> cases = {
      // No-delay even without `no_delay`: these connections are relayed.
      {"defaults", plain, 1, 0, -1},
      {"no-delay and keep-alive", fast, 1, 1, 25},
  };
  for (const auto& c : cases) {
    Accepted a(c.options);
    auto& got = a.got;
    ASSERT_TRUE(got) << c.name;
    ASSERT_TRUE(*got) << c.name << ": " << (*got).error().text();
    const int fd = (*got)->first.native_handle();
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), c.nodelay) << c.name;
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive) << c.name;
    if (c.idle >= 0) {
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle) << c.name;
    }
  }
}

// Accepted non-blocking, and Asio knows it, so it sets the flag no second time; its blocking
// calls still wait for their bytes, as on any socket Asio made non-blocking itself.
TEST(AcceptedOptionsTest, AcceptedSocketsAreNonBlockingAndAsioKnowsIt) {
  Accepted a({});
  auto& got = a.got;
  auto& client = a.client;
  ASSERT_TRUE(got && *got);
  tcp::socket& accepted = (*got)->first;
  const int flags = ::fcntl(accepted.native_handle(), F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(accepted.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(accepted.native_non_blocking());
  EXPECT_FALSE(accepted.non_blocking());
  // A blocking read waits for the bytes a peer sends later.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    asio::write(client, asio::buffer(std::string("late")));
  });
  std::string buf(4, '\0');
  boost::system::error_code ec;
  asio::read(accepted, asio::buffer(buf), ec);
  later.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(buf, "late");
}

}  // namespace
}  // namespace tarvonic
