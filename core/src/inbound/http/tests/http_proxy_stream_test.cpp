#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "inbound/http/stream_adapter.hpp"
#include "socks_test_support.hpp"

namespace tarvonic::inbound::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A stream whose reads wait an hour unless cancelled.
class SilentStream final : public outbound::ProxyStream {
 public:
  awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    ++reads;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::Interrupted, "cancelled");
    co_return std::size_t{0};
  }
  awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    co_return buf.size();
  }
  awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
  int reads = 0;
};

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_once(
    outbound::ProxyStream& stream, std::size_t size, std::chrono::milliseconds limit) {
  StreamAdapter adapter(co_await asio::this_coro::executor, stream, limit);
  std::vector<char> buf(size);
  auto [ec, n] =
      co_await adapter.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

TEST(HttpStreamAdapter, ASilentUpstreamTimesOut) {
  SilentStream silent;
  auto [ec, n] = testing::run_bounded(read_once(silent, 64, 50ms));
  EXPECT_EQ(ec, asio::error::timed_out);
  EXPECT_EQ(n, 0u);
}

TEST(HttpStreamAdapter, EmptyReadsAreNoEndOfData) {
  // TLS issues these to run its handler as if posted; the stream itself is not asked.
  SilentStream silent;
  auto [ec, n] = testing::run_bounded(read_once(silent, 0, 5000ms));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(silent.reads, 0);
  testing::MemoryStream ended(testing::Bytes{});
  auto [eof, none] = testing::run_bounded(read_once(ended, 16, 5000ms));
  EXPECT_EQ(eof, asio::error::eof);
}

}  // namespace
}  // namespace tarvonic::inbound::http
