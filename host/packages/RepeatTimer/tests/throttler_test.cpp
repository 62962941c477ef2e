/*
 * Checks when a throttler runs its job in each mode, and that a pending job does nothing once the
 * throttler is gone. Calls are made at fixed offsets from one start time and each run is recorded
 * from the queue. The expected windows are chosen so that a wrong reading of a mode falls outside
 * them.
 */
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

// Each run comes no earlier than its time, and before the time at which the other reading of the
// mode would have run it: no tighter, as a loaded machine runs the calls and the queue late.
TEST(ThrottlerTest, RunsAtMostOncePerWindowAsItsModeSays) {
  // In the first case the call at 200 sets the run to 600, and the call at 800 waits for 600 + 400
  // = 1000; counted from the call it would be 1200, which is the upper bound. In the fixed case
  // the call at 200 runs at once and the call at 500 runs at 200 + 400 = 600, below the 500 + 400
  // = 900 of the other reading.
  constexpr int kWindowMs = 400;
  struct Case {
    const char* name;
    Mode mode;
    bool immediateFire;
    std::vector<int> callsAtMs;
    std::vector<int> runsAtMs;
    std::vector<int> runsBeforeMs;
  } cases[] = {
      {"deferred: a burst runs a window after its last call, then a window after the run (not "
       "after the call)",
       Mode::deferred,
       false,
       {0, 200, 800},
       {600, 1000},
       {800, 1200}},
      {"deferred, immediate: the first call at once (not a window later), the next at the "
       "window's end (not a window after it)",
       Mode::deferred,
       true,
       {0, 200},
       {0, 400},
       {400, 600}},
      {"fixed: a call while one waits runs at once (not at the window's end), the next a window "
       "after that run (not after the call)",
       Mode::fixed,
       false,
       {0, 200, 500},
       {200, 600},
       {400, 900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Moments runs;
    auto background = dispatch::globalQueue(dispatch::QoSClass::background);
    // Written on the queue's threads and read by the test, hence atomic; the job holds its own
    // share of it.
    auto allOnBackground = std::make_shared<std::atomic<bool>>(true);
    Throttler throttler(Interval::milliseconds(kWindowMs), nullptr, c.mode, c.immediateFire,
                        [&, background, allOnBackground] {
                          if (!background->isCurrent()) *allOnBackground = false;
                          runs.mark();
                        });
    // Compares pointers, so it relies on the global queue being one shared object per class.
    EXPECT_EQ(throttler.queue(), background) << "no queue given: the background queue";
    auto start = dispatch::now();
    for (int at : c.callsAtMs) {
      std::this_thread::sleep_until(start + milliseconds(at));
      throttler.call();
    }
    ASSERT_TRUE(runs.waitForCount(c.runsAtMs.size()));
    // Long enough for a run too many to show.
    std::this_thread::sleep_for(milliseconds(kWindowMs * 3 / 2));
    auto times = runs.times();
    ASSERT_EQ(times.size(), c.runsAtMs.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
      EXPECT_GE(times[i], start + milliseconds(c.runsAtMs[i])) << "run " << i;
      EXPECT_LT(times[i], start + milliseconds(c.runsBeforeMs[i])) << "run " << i;
    }
    EXPECT_TRUE(allOnBackground->load());
  }
}

TEST(ThrottlerTest, AJobOutlivingItsThrottlerDoesNothing) {
  std::atomic<int> ran{0};
  // Held by the test, so the queue outlives the throttler and still reaches the delayed job.
  auto queue = dispatch::SerialQueue::make("com.zyvra.test.throttler");
  {
    Throttler throttler(Interval::milliseconds(20), queue, Mode::deferred, false, [&] { ++ran; });
    throttler.call();
  }
  std::this_thread::sleep_for(60ms);
  // The queue is serial, so once this empty job is done, any job submitted before it has finished
  // and the counter can be read.
  queue->submit([] {}).wait_for(5s);
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace zyvra::repeat_timer
