// One listening socket per worker on one address, as the HTTP, SOCKS and transparent inbounds
// bind them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "inbound/listener/listen_socket.hpp"

namespace tarvonic {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const SocketAddr kAnyLoopbackPort(asio::ip::make_address("127.0.0.1"), 0);

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

struct Workers {
  explicit Workers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>());
      executors.push_back(contexts.back()->get_executor());
    }
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::any_io_executor> executors;
};

TEST(PerWorkerListenersTest, EveryWorkerListensOnTheOnePortAndTakesItsShare) {
  Workers workers(4);
  // The accepted connections' options are on every listener, joined ones too.
  inbound::listener::InboundSocketOptions options;
  options.keep_alive = std::chrono::seconds(25);
  auto listeners =
      inbound::listener::bind_tcp_listeners(workers.executors, kAnyLoopbackPort, options);
  ASSERT_TRUE(listeners) << listeners.error().text();
  ASSERT_EQ(listeners->size(), 4u);
  const auto port = listeners->front().local_endpoint().port();
  for (std::size_t i = 0; i < listeners->size(); ++i) {
    auto& l = (*listeners)[i];
    EXPECT_EQ(l.local_endpoint().port(), port);
    // Each on its own worker, so what it accepts is served there.
    EXPECT_TRUE(l.get_executor() == workers.executors[i]);
    l.non_blocking(true);
  }
  asio::io_context client_io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back(client_io);
    clients.back().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // The system spreads the connections by their addresses: with 64 of them, each of four
  // listeners gets some (all on one would be a chance below 1 in 10^7).
  std::size_t total = 0;
  for (auto& l : *listeners) {
    std::size_t taken = 0;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(client_io);
      l.accept(s, ec);
      if (ec) break;
      EXPECT_EQ(int_option(s.native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
      EXPECT_EQ(int_option(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(int_option(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE), 25);
      ++taken;
    }
    EXPECT_GT(taken, 0u);
    total += taken;
  }
  EXPECT_EQ(total, 64u);
}

TEST(PerWorkerListenersTest, APortAnotherSocketHoldsIsInUse) {
  // Another program's listener, and one that lets others join as a second instance of this
  // one would: neither is joined.
  for (const bool holder_shares : {false, true}) {
    SCOPED_TRACE(holder_shares ? "holder allows SO_REUSEPORT" : "plain holder");
    asio::io_context io;
    tcp::acceptor holder(io, tcp::v4());
    if (holder_shares) {
      const int on = 1;
      ASSERT_EQ(::setsockopt(holder.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    }
    holder.bind({asio::ip::make_address("127.0.0.1"), 0});
    holder.listen();
    const SocketAddr taken(asio::ip::make_address("127.0.0.1"), holder.local_endpoint().port());
    Workers workers(3);
    auto listeners = inbound::listener::bind_tcp_listeners(workers.executors, taken, {});
    ASSERT_FALSE(listeners);
    EXPECT_EQ(listeners.error().kind(), ErrorKind::AddrInUse) << listeners.error().text();
  }
}

}  // namespace
}  // namespace tarvonic
