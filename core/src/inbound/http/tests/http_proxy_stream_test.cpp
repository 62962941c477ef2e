#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "inbound/http/idle_watch.hpp"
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

constexpr auto kStepLimit = 100ms;

// `count` steps, each watched while it waits `each`, with an unwatched pause of `gap` after it;
// -1 when cancelled.
asio::awaitable<int> steps(IdleWatch& watch, std::chrono::milliseconds each,
                           std::chrono::milliseconds gap, int count) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < count; ++i) {
    watch.started(kStepLimit);
    t.expires_after(each);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    watch.ended();
    if (ec) co_return -1;
    t.expires_after(gap);
    auto [gap_ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (gap_ec) co_return -1;
  }
  co_return count;
}

asio::awaitable<std::pair<std::optional<int>, bool>> watched(std::chrono::milliseconds each,
                                                             std::chrono::milliseconds gap,
                                                             int count) {
  IdleWatch watch(co_await asio::this_coro::executor, kStepLimit);
  auto done = co_await watch.run(steps(watch, each, gap, count));
  co_return std::pair{done, watch.timed_out()};
}

TEST(HttpIdleWatch, BoundsEachStepNotTheWhole) {
  // Eight steps within the limit take longer than it together, and so do pauses between steps.
  EXPECT_EQ(testing::run_bounded(watched(20ms, 0ms, 8)), std::pair(std::optional(8), false));
  EXPECT_EQ(testing::run_bounded(watched(10ms, 150ms, 2)), std::pair(std::optional(2), false));
  // One step that outlasts it is cancelled and ends the whole (well before the run's own bound).
  EXPECT_EQ(testing::run_bounded(watched(std::chrono::hours(1), 0ms, 1)),
            std::pair(std::optional<int>(), true));
}

}  // namespace
}  // namespace tarvonic::inbound::http
