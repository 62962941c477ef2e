#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// A stream whose reads each take `each` and bring one byte; a cancelled one ends at once.
class SlowStream final : public outbound::ProxyStream {
 public:
  explicit SlowStream(std::chrono::milliseconds each) : each_(each) {}
  awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    asio::steady_timer t(co_await asio::this_coro::executor, each_);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::Interrupted, "cancelled");
    buf[0] = 'x';
    co_return std::size_t{1};
  }
  awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    co_return buf.size();
  }
  awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

 private:
  std::chrono::milliseconds each_;
};

struct ReadsOutcome {
  int done = 0;
  boost::system::error_code last;
};

// `count` reads on one adapter with a limit of 100 ms each; stops at the first failure.
asio::awaitable<ReadsOutcome> reads(outbound::ProxyStream& stream, int count) {
  StreamAdapter adapter(co_await asio::this_coro::executor, stream, 100ms);
  ReadsOutcome out;
  char b[4];
  for (int i = 0; i < count; ++i) {
    auto [ec, n] =
        co_await adapter.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    out.last = ec;
    if (ec) break;
    ++out.done;
  }
  co_return out;
}

TEST(HttpStreamAdapter, TheLimitIsPerReadNotForTheWhole) {
  // Eight reads of 30 ms take longer than one limit together; each stays within it.
  SlowStream slow(30ms);
  auto within = testing::run_bounded(reads(slow, 8));
  EXPECT_EQ(within.done, 8);
  EXPECT_FALSE(within.last) << within.last.message();
  // One read that outlasts it times out, also after quick ones on the same adapter.
  SlowStream late(150ms);
  auto over = testing::run_bounded(reads(late, 3));
  EXPECT_EQ(over.done, 0);
  EXPECT_EQ(over.last, asio::error::timed_out);
}

TEST(HttpStreamAdapter, TheCallersCancellationEndsTheRead) {
  asio::io_context io;
  SilentStream silent;
  StreamAdapter adapter(io.get_executor(), silent, std::chrono::hours(1));
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> got;
  char b[4];
  adapter.async_read_some(
      asio::buffer(b), asio::bind_cancellation_slot(cancel.slot(), [&](boost::system::error_code ec,
                                                                       std::size_t) { got = ec; }));
  io.run_for(20ms);
  EXPECT_FALSE(got);
  cancel.emit(asio::cancellation_type::terminal);
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (!got && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  ASSERT_TRUE(got);
  // The stream's own failure, not the idle limit.
  EXPECT_EQ(*got, asio::error::connection_reset);
  EXPECT_EQ(silent.reads, 1);
}

// Keeps every write as it came.
class RecordingStream final : public outbound::ProxyStream {
 public:
  awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
  awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    writes.emplace_back(buf.begin(), buf.end());
    co_return buf.size();
  }
  awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
  std::vector<std::string> writes;
};

asio::awaitable<boost::system::error_code> write_sequence(outbound::ProxyStream& stream,
                                                          const std::vector<std::string>& pieces) {
  StreamAdapter adapter(co_await asio::this_coro::executor, stream, 5000ms);
  std::vector<asio::const_buffer> bufs;
  for (const auto& p : pieces) bufs.push_back(asio::buffer(p));
  auto [ec, n] = co_await asio::async_write(adapter, bufs, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

TEST(HttpStreamAdapter, SmallPiecesLeaveInOneWriteAndLargeOnesAsTheyAre) {
  // The pieces of a message head as the HTTP library hands them out.
  const std::vector<std::string> head = {
      "GET", " /64", " HTTP/1.1\r\n", "Host: a:1\r\n", "Connection: close\r\n", "\r\n"};
  const std::string large(40000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::size_t> write_sizes;
  };
  const std::vector<Case> cases = {
      {"a head", head, {50}},
      {"one buffer", {large}, {40000}},
      // A large piece goes as it is, uncopied, with no small one joined to it.
      {"small then large", {"9c40\r\n", large, "\r\n"}, {6, 40000, 2}},
  };
  for (const auto& c : cases) {
    RecordingStream rec;
    auto ec = testing::run_bounded(write_sequence(rec, c.pieces));
    EXPECT_FALSE(ec) << c.name << ": " << ec.message();
    std::vector<std::size_t> sizes;
    std::string all;
    for (const auto& w : rec.writes) {
      sizes.push_back(w.size());
      all += w;
    }
    std::string want;
    for (const auto& p : c.pieces) want += p;
    EXPECT_EQ(sizes, c.write_sizes) << c.name;
    EXPECT_EQ(all, want) << c.name;
  }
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
