/*
 * Pins down how intervals convert, compare and hash, and the small state rules that the timer
 * builds on. The interval tests turn each value into its scheduled unit and count, including
 * values too large to hold. The last two tests cover the flags derived from a timer's state and
 * the suspension count of the source wrapper, which Timer consults before it suspends or resumes.
 */
#include "RepeatTimer/interval.hpp"

#include <gtest/gtest.h>

#include <Dispatch/serial_queue.hpp>
#include <limits>
#include <unordered_set>

#include "RepeatTimer/safe_dispatch_source_timer.hpp"
#include "RepeatTimer/timer.hpp"

namespace zyvra::repeat_timer {
namespace {

using D = DispatchTimeInterval;
using Unit = D::Unit;

// Fractional seconds become whole milliseconds, cut toward zero: 0.0004 s is 0.4 ms and gives 0,
// and -0.0019 s is -1.9 ms and gives -1, not -2. Minutes, hours and days are multiplied out to
// seconds, so 3 hours give 3 * 3600 = 10800.
TEST(IntervalTest, ConvertsToTheUnitItIsScheduledIn) {
  struct Case {
    const char* name;
    Interval interval;
    Unit unit;
    std::int64_t count;
  } cases[] = {
      {"1.5 seconds", Interval::seconds(1.5), Unit::milliseconds, 1500},
      {"0.0004 seconds", Interval::seconds(0.0004), Unit::milliseconds, 0},
      {"-0.0019 seconds", Interval::seconds(-0.0019), Unit::milliseconds, -1},
      {"2 minutes", Interval::minutes(2), Unit::seconds, 120},
      {"3 hours", Interval::hours(3), Unit::seconds, 10800},
      {"2 days", Interval::days(2), Unit::seconds, 172800},
      {"7 ms", Interval::milliseconds(7), Unit::milliseconds, 7},
      {"7 us", Interval::microseconds(7), Unit::microseconds, 7},
      {"7 ns", Interval::nanoseconds(7), Unit::nanoseconds, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scheduled = c.interval.dispatchInterval();
    EXPECT_EQ(scheduled.unit(), c.unit);
    EXPECT_EQ(scheduled.count(), c.count);
  }
}

// The divisors 59 and 86399 are one below the factors 60 and 86400, so each product lands just
// past the 64-bit limit. 1e17 s would be 1e20 ms, also too many, while 9e15 s is 9e18 ms and still
// fits below about 9.22e18.
TEST(IntervalTest, OutOfRangeCountsAsNever) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const Interval cases[] = {
      Interval::minutes(kMax / 59),
      Interval::days(kMax / 86399),
      Interval::seconds(std::numeric_limits<double>::infinity()),
      Interval::seconds(std::numeric_limits<double>::quiet_NaN()),
      Interval::seconds(1e17),
  };
  for (const auto& interval : cases) EXPECT_EQ(interval.dispatchInterval().unit(), Unit::never);
  EXPECT_EQ(Interval::seconds(9e15).dispatchInterval().unit(), Unit::milliseconds);
}

TEST(IntervalTest, EqualIntervalsHashEqual) {
  std::hash<Interval> hash;
  EXPECT_EQ(Interval::minutes(2), Interval::seconds(120.0));
  EXPECT_EQ(hash(Interval::minutes(2)), hash(Interval::seconds(120.0)));
  EXPECT_EQ(Interval::hours(1), Interval::minutes(60));
  EXPECT_EQ(Interval::milliseconds(1), Interval::microseconds(1000));
  // 0.0015 s is cut to 1 ms, which is 1000 us and not 1500.
  EXPECT_NE(Interval::seconds(0.0015), Interval::microseconds(1500)) << "seconds keep whole ms";
  std::unordered_set<Interval> set{Interval::minutes(2), Interval::seconds(120.0),
                                   Interval::milliseconds(120000)};
  // All three are 120 seconds in different units; a hash that depended on the unit could leave
  // duplicates in the set.
  EXPECT_EQ(set.size(), 1u);
}

// Executing counts as resumed and finished as suspended, so exactly one of those two flags holds
// in each state. Timer's suspend and resume branch on this.
TEST(TimerStateTest, DescriptionsAndFlags) {
  using S = Timer::State;
  struct Case {
    S state;
    const char* text;
    bool resumed, suspended, executing, finished;
  } cases[] = {
      {S::paused, "idle/paused", false, true, false, false},
      {S::running, "running", true, false, false, false},
      {S::executing, "executing", true, false, true, false},
      {S::finished, "finished", false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(description(c.state), c.text);
    EXPECT_EQ(isResumed(c.state), c.resumed);
    EXPECT_EQ(isSuspended(c.state), c.suspended);
    EXPECT_EQ(isExecuting(c.state), c.executing);
    EXPECT_EQ(isFinished(c.state), c.finished);
  }
  EXPECT_EQ(Timer::Mode::finite(3).countIterations(), 3);
  EXPECT_EQ(Timer::Mode::once().countIterations(), std::nullopt);
  EXPECT_TRUE(Timer::Mode::infinite().isInfinite());
}

// A new source starts with one suspension. Suspending twice still counts as one, so a single
// resume is enough, and a resume at zero is ignored, where a plain dispatch source would crash.
TEST(SafeDispatchSourceTimerTest, NeverResumedMoreOftenThanSuspended) {
  auto source = SafeDispatchSourceTimer::makeSafeTimerSource(
      dispatch::SerialQueue::make("com.zyvra.test.safe-source"));
  EXPECT_EQ(source->suspensionCount(), 1);
  source->resume();
  EXPECT_EQ(source->suspensionCount(), 0);
  source->suspend();
  source->suspend();
  EXPECT_EQ(source->suspensionCount(), 1);
  source->resume();
  EXPECT_EQ(source->suspensionCount(), 0);
  source->resume();
  EXPECT_EQ(source->suspensionCount(), 0);
}

}  // namespace
}  // namespace zyvra::repeat_timer
