/*
 * Checks against real time that a debouncer runs its callback one delay after the last call of a
 * burst. Each test makes calls from its own thread, lets the timer's queue run the callback, and
 * then compares the recorded moments or the count. Lower time bounds are exact, while upper bounds
 * leave room for a late machine.
 */
#include "RepeatTimer/debouncer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "dispatch_test_support.hpp"

namespace zyvra::repeat_timer {
namespace {

using namespace dispatch::testing;
using std::chrono::milliseconds;

// The cases of a 2000 ms debouncer, at 1/25 of their times.
TEST(DebouncerTest, RunsOnceADelayAfterTheLastCallOfEachBurst) {
  struct Call {
    int atMs;
    std::optional<int> newDelayMs;
  };
  // In the first case the call at 20 moves the fire to 100 and the call at 60 moves it to 140; the
  // call at 240 fires at 320. In the second the delay of 50 given at 0 replaces 200, so the call
  // at 150 fires at 200, not 350.
  struct Case {
    const char* name;
    int delayMs;
    std::vector<Call> calls;
    std::vector<int> firesAtMs;  // at the earliest; each well before the next call
    int delayAfterMs;            // also how late a fire may come
  } cases[] = {
      {"a burst then one more call", 80, {{0, {}}, {20, {}}, {60, {}}, {240, {}}}, {140, 320}, 80},
      {"a new delay holds for later calls too", 200, {{0, 50}, {150, {}}}, {50, 200}, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Moments fires;
    Debouncer debouncer(Interval::milliseconds(c.delayMs), [&] { fires.mark(); });
    auto start = dispatch::now();
    for (const auto& call : c.calls) {
      // Sleeps to absolute times, so lateness in one call does not add up over the next.
      std::this_thread::sleep_until(start + milliseconds(call.atMs));
      std::optional<Interval> delay;
      if (call.newDelayMs) delay = Interval::milliseconds(*call.newDelayMs);
      debouncer.call(delay);
    }
    ASSERT_TRUE(fires.waitForCount(c.firesAtMs.size()));
    // Leaves time for a surplus fire to show before the exact count is checked.
    std::this_thread::sleep_for(milliseconds(2 * c.delayMs));
    auto times = fires.times();
    ASSERT_EQ(times.size(), c.firesAtMs.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
      EXPECT_GE(times[i], start + milliseconds(c.firesAtMs[i])) << "fire " << i;
      EXPECT_LT(times[i], start + milliseconds(c.firesAtMs[i] + c.delayAfterMs)) << "fire " << i;
    }
    EXPECT_EQ(debouncer.delay(), Interval::milliseconds(c.delayAfterMs));
    EXPECT_EQ(debouncer.timer()->queue()->label(), "com.repeattimer.timer.queue");
  }
}

TEST(DebouncerTest, NoTimerBeforeTheFirstCallAndNoCallbackAfterItGoesAway) {
  Moments fires;
  {
    Debouncer debouncer(Interval::milliseconds(20), [&] { fires.mark(); });
    EXPECT_EQ(debouncer.timer(), nullptr);
    debouncer.call();
    EXPECT_NE(debouncer.timer(), nullptr);
  }
  // Three times the delay, so a callback that survived the debouncer would have run by now.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fires.count(), 0u);
}

TEST(DebouncerTest, WithoutACallbackItOnlySaysSo) {
  ::testing::internal::CaptureStdout();
  Debouncer debouncer(Interval::milliseconds(10));
  debouncer.call();
  // Reading the timer's state waits for the fire's lock, so the print is done.
  ASSERT_TRUE(eventually([&] { return debouncer.timer()->state() == Timer::State::finished; }));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Debouncer fired but callback not set.\n");
  Moments fires;
  // A callback set after a silent fire is used from the next call on.
  debouncer.setCallback([&] { fires.mark(); });
  debouncer.call();
  EXPECT_TRUE(fires.waitForCount(1));
}

}  // namespace
}  // namespace zyvra::repeat_timer
