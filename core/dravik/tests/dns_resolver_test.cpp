/*
 * Checks how ResolverHolder forwards a DNS message: an empty holder refuses to send, and one built
 * around a resolver hands the message to it. It also fixes the exact log lines of DnsResolveTimer.
 * No test touches the network, since the only resolver here answers from memory.
 */
#include "dravik/dns/dns_resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvonic::dns {
namespace {

namespace asio = boost::asio;

// Answers at once, without I/O. `send` returns the query with only the response bit set, so the
// test can tell that its own message reached the resolver.
class EchoResolver : public DnsResolver {
 public:
  asio::awaitable<Result<std::vector<SocketAddr>>> lookup(std::string,
                                                          std::uint16_t port) override {
    co_return std::vector<SocketAddr>{{asio::ip::make_address("192.0.2.1"), port}};
  }
  asio::awaitable<Result<Message>> send(const Message& message) override {
    Message reply = message;
    reply.header.response = true;
    co_return reply;
  }
};

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  // Returns once the coroutine has finished and no work is left, so the future is ready by the
  // time `get` is called.
  io.run();
  return f.get();
}

TEST(ResolverHolderTest, EmptyHolderRefusesSend) {
  ResolverHolder empty;
  Message m;
  m.queries.push_back({Name::from_text("example.com.").value(), RecordType::A, DnsClass::IN});
  auto r = run(empty.send(m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().text(), "system resolver couldn't support send dns request");
  EXPECT_EQ(empty.debug(), "System");

  ResolverHolder custom(std::make_shared<EchoResolver>());
  EXPECT_EQ(custom.debug(), "Custom(..)");
  auto reply = run(custom.send(m));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->header.response);
  EXPECT_EQ(reply->queries, m.queries);
}

TEST(DnsResolveTimerTest, Lines) {
  EXPECT_EQ(DnsResolveTimer::line(12, true, "example.com", 443),
            "DNS resolved example.com:443 with customized 12ms");
  EXPECT_EQ(DnsResolveTimer::line(0, false, "example.com", 80),
            "DNS resolved example.com:80 with system 0ms");
  // Without an elapsed time the line drops the port along with the milliseconds.
  EXPECT_EQ(DnsResolveTimer::line(std::nullopt, true, "example.com", 443),
            "DNS resolved example.com with customized");
  EXPECT_EQ(DnsResolveTimer::line(std::nullopt, false, "example.com", 443),
            "DNS resolved example.com with system");
  ResolverHolder holder;
  auto timer = DnsResolveTimer::start(holder, "example.com", 443);
  auto moved = std::move(timer);  // only the moved-to timer writes at its end
}

}  // namespace
}  // namespace tarvonic::dns
