#include "RepeatTimer/throttler.hpp"

#include <gtest/gtest.h>

#include <Dispatch/global_queue.hpp>
#include <Dispatch/serial_queue.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "dispatch_test_support.hpp"

namespace zyvra::repeat_timer {
namespace {

using namespace dispatch::testing;
using std::chrono::milliseconds;
using Mode = Throttler::Mode;

// The cases of a one-second window, at a window of 200 ms.
TEST(ThrottlerTest, RunsAtMostOncePerWindowAsItsModeSays) {
  constexpr int kWindowMs = 200;
  constexpr int kSlackMs = kWindowMs / 4;
  struct Case {
    const char* name;
    Mode mode;
    bool immediateFire;
    std::vector<int> callsAtMs;
    std::vector<int> runsAtMs;
  } cases[] = {
      {"deferred: a burst runs a window after its last call, then a window after the run",
       Mode::deferred,
       false,
       {0, 100, 400},
       {300, 500}},
      {"deferred, immediate: the first call at once, the next at the window's end",
       Mode::deferred,
       true,
       {0, 100},
       {0, 200}},
      {"fixed: a call while one waits runs at once, the next a window after that run",
       Mode::fixed,
       false,
       {0, 100, 120},
       {100, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Moments runs;
    auto background = dispatch::globalQueue(dispatch::QoSClass::background);
    auto allOnBackground = std::make_shared<std::atomic<bool>>(true);
    Throttler throttler(Interval::milliseconds(kWindowMs), nullptr, c.mode, c.immediateFire,
                        [&, background, allOnBackground] {
                          if (!background->isCurrent()) *allOnBackground = false;
                          runs.mark();
                        });
    EXPECT_EQ(throttler.queue(), background) << "no queue given: the background queue";
    auto start = dispatch::now();
    for (int at : c.callsAtMs) {
      std::this_thread::sleep_until(start + milliseconds(at));
      throttler.call();
    }
    ASSERT_TRUE(runs.waitForCount(c.runsAtMs.size()));
    std::this_thread::sleep_for(milliseconds(kWindowMs + kSlackMs));
    auto times = runs.times();
    ASSERT_EQ(times.size(), c.runsAtMs.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
      EXPECT_GE(times[i], start + milliseconds(c.runsAtMs[i])) << "run " << i;
      EXPECT_LT(times[i], start + milliseconds(c.runsAtMs[i] + kSlackMs)) << "run " << i;
    }
    EXPECT_TRUE(allOnBackground->load());
  }
}

TEST(ThrottlerTest, AJobOutlivingItsThrottlerDoesNothing) {
  std::atomic<int> ran{0};
  auto queue = dispatch::SerialQueue::make("com.zyvra.test.throttler");
  {
    Throttler throttler(Interval::milliseconds(20), queue, Mode::deferred, false, [&] { ++ran; });
    throttler.call();
  }
  std::this_thread::sleep_for(60ms);
  queue->submit([] {}).wait_for(5s);
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace zyvra::repeat_timer
