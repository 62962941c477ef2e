// Many connections' deadlines on one timer per context.
#include "context/coarse_deadlines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace tarvonic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Six deadlines, added out of order and two of them sharing 50ms, must each fire within their
// window or not at all.
TEST(CoarseDeadlinesTest, DueOnesFireNotBeforeTheirTimeAndAtMostAGrainLateCalledOffOnesNever) {
  asio::io_context io;
  auto* deadlines = CoarseDeadlines::of(io.get_executor());
  ASSERT_NE(deadlines, nullptr);
  const auto start = Clock::now();
  struct Case {
    std::chrono::milliseconds after;
    bool called_off;
    std::optional<Clock::time_point> fired{};
  };
  std::vector<Case> cases = {{250ms, false}, {50ms, false},  {150ms, true},
                             {50ms, true},   {400ms, false}, {10ms, false}};
  std::vector<CoarseDeadlines::Key> keys;
  for (auto& c : cases) {
    // The callback keeps a reference to its element, so `cases` must not grow once keys are taken.
    keys.push_back(deadlines->add(start + c.after, [&c] { c.fired = Clock::now(); }));
  }
  // Cancelling happens before the context first runs, so no called-off deadline can have fired
  // yet. One of them falls due together with a live one at 50ms, which shows that cancel goes by
  // key and not by time.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].called_off) deadlines->cancel(keys[i]);
  }
  // Long enough for the last deadline at 400ms and its allowance.
  io.run_for(1s);
  for (const auto& c : cases) {
    if (c.called_off) {
      EXPECT_FALSE(c.fired) << c.after.count();
      continue;
    }
    ASSERT_TRUE(c.fired) << c.after.count();
    EXPECT_GE(*c.fired, start + c.after);
    // A grain, and room for a loaded machine.
    EXPECT_LT(*c.fired, start + c.after + CoarseDeadlines::kGrain + 200ms) << c.after.count();
  }
  EXPECT_EQ(deadlines->pending(), 0u);
}

TEST(CoarseDeadlinesTest, ThreadsAddAndCallOffAtOnceAndEachDueOneFiresOnce) {
  asio::io_context io;
  auto* deadlines = CoarseDeadlines::of(io.get_executor());
  ASSERT_NE(deadlines, nullptr);
  // Without the guard the runner threads could find no work and leave run() before the first
  // deadline is added.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { io.run(); });
  std::atomic<int> fired{0};
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Delays cycle through 0 to 49ms, so some deadlines are already due as they are added
        // while others are still waiting.
        auto key = deadlines->add(Clock::now() + std::chrono::milliseconds(i % 50),
                                  [&fired] { fired.fetch_add(1); });
        // Every other one is called off, maybe as it fires.
        if (i % 2 == 1) deadlines->cancel(key);
      }
    });
  }
  for (auto& a : adders) a.join();
  // The bound turns a deadline that never leaves into a failed check below instead of a hang.
  const auto until = Clock::now() + 5s;
  while (deadlines->pending() > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  // Leaves callbacks already under way time to count themselves before the context stops.
  std::this_thread::sleep_for(50ms);
  work.reset();
  io.stop();
  for (auto& r : runners) r.join();
  EXPECT_EQ(deadlines->pending(), 0u);
  // The called-off ones may have fired first: between half and all.
  EXPECT_GE(fired.load(), 4 * 250);
  // Each of the 4 threads adds 500 and calls off the 250 odd ones, so 1000 must fire; more than
  // 2000 would mean one fired twice.
  EXPECT_LE(fired.load(), 4 * 500);
}

// A thread pool's executor yields nullptr, so callers of `of` must check the result.
TEST(CoarseDeadlinesTest, OnlyAnIoContextHasThem) {
  asio::thread_pool pool(1);
  EXPECT_EQ(CoarseDeadlines::of(pool.get_executor()), nullptr);
  pool.join();
}

}  // namespace
}  // namespace tarvonic
