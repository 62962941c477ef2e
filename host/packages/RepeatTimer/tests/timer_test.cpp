/*
 * Exercises the timer's whole life against real time: paused, running, executing, finished, and
 * back again by start or reset. A Seen object collects what the observers saw, and the tests wait
 * for enough fires before they compare counts, times and states. Sleeps a few intervals long show
 * that nothing more fires. Several tests separate a resumed source, which keeps its deadline, from
 * a rebuilt one, which counts a new one.
 */
#include "RepeatTimer/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch_test_support.hpp"

namespace zyvra::repeat_timer {
namespace {

using namespace dispatch::testing;
using State = Timer::State;
using dispatch::now;

// No leeway, so the system is not asked to delay a fire to group it with others.
const auto kNoTolerance = DispatchTimeInterval::nanoseconds(0);

// What the observers of a timer saw: when, on which thread, with what count left.
struct Seen {
  // Observers write on the timer's queue or on the thread that calls fire, while the test reads on
  // its own.
  std::mutex mutex;
  std::vector<dispatch::TimePoint> times;
  std::vector<std::optional<std::int64_t>> remaining;
  std::vector<bool> onQueue;
  std::vector<std::thread::id> threads;

  // The observer captures this, so each test declares its Seen before the timer and the timer
  // variable goes first at scope end.
  Timer::Observer observer() {
    return [this](Timer& timer) {
      std::lock_guard lock(mutex);
      times.push_back(now());
      remaining.push_back(timer.remainingIterations());
      onQueue.push_back(timer.queue()->isCurrent());
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return times.size();
  }
  bool waitFor(std::size_t n) {
    return eventually([&] { return count() >= n; });
  }
};

// Polls because the state turns finished only after the observers return, so a fire can be seen in
// the records slightly earlier.
bool stateBecomes(const Timer& timer, State state) {
  return eventually([&] { return timer.state() == state; });
}

TEST(TimerTest, AMadeTimerIsPausedWithTokenOneAndFiresOnlyOnceStarted) {
  Seen seen;
  auto timer = Timer::make(Interval::milliseconds(20), Timer::Mode::infinite(), kNoTolerance,
                           nullptr, seen.observer());
  EXPECT_EQ(timer->state(), State::paused);
  EXPECT_EQ(timer->observe([](Timer&) {}), 2u) << "the first observer holds token 1";
  EXPECT_EQ(timer->queue()->label(), "com.repeattimer.timer.queue");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.count(), 0u);
  timer->start();
  ASSERT_TRUE(seen.waitFor(2));
  EXPECT_EQ(timer->state(), State::executing) << "an endless timer stays executing";
  timer->pause();
  EXPECT_EQ(timer->state(), State::paused);
  // pause waits for the state lock that a fire holds, so no observer is still running and the
  // count is settled.
  auto fired = seen.count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.count(), fired);
  // Locked only after the last count or waitFor, since both take this same mutex and it is not
  // recursive.
  std::lock_guard lock(seen.mutex);
  for (bool on : seen.onQueue) EXPECT_TRUE(on) << "observers run on the timer's queue";
}

TEST(TimerTest, CountOfThreeSeesTwoOneZeroEndsFinishedAndStartFiresThreeMore) {
  Seen seen;
  auto timer = Timer::every(Interval::milliseconds(20), 3, kNoTolerance, nullptr, seen.observer());
  ASSERT_TRUE(seen.waitFor(3));
  ASSERT_TRUE(stateBecomes(*timer, State::finished));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(seen.count(), 3u) << "a finished timer's source is suspended";
  // Taken before start, so the new deadline cannot lie less than 20 ms after it.
  auto restart = now();
  timer->start();
  ASSERT_TRUE(seen.waitFor(6));
  ASSERT_TRUE(stateBecomes(*timer, State::finished));
  std::this_thread::sleep_for(60ms);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.times.size(), 6u);
  using R = std::optional<std::int64_t>;
  // The count drops before the observers run, and start from finished refills it to 3.
  EXPECT_EQ(seen.remaining, (std::vector<R>{2, 1, 0, 2, 1, 0}));
  EXPECT_GE(seen.times[3], restart + 20ms) << "the restart counts a new deadline";
}

TEST(TimerTest, PauseThenStartKeepsTheDeadline) {
  Seen kept;
  auto timer = Timer::once(Interval::milliseconds(150), kNoTolerance, nullptr, kept.observer());
  // Suspends the source well before its 150 ms deadline but does not replace it, so the deadline
  // stands.
  timer->pause();
  std::this_thread::sleep_for(200ms);  // the deadline passes while paused
  EXPECT_EQ(kept.count(), 0u);
  timer->start();
  // A new deadline would come 150 ms from now, long after this one of 60 ms.
  Seen reference;
  auto later = Timer::once(Interval::milliseconds(60), kNoTolerance, nullptr, reference.observer());
  ASSERT_TRUE(kept.waitFor(1));
  EXPECT_EQ(reference.count(), 0u) << "the passed deadline fires at once on start";
  ASSERT_TRUE(stateBecomes(*timer, State::finished));
}

TEST(TimerTest, OnceFiresOnceThenPauseAndStartResumeButStartFromFinishedRebuilds) {
  Seen seen;
  auto timer = Timer::once(Interval::milliseconds(20), kNoTolerance, nullptr, seen.observer());
  ASSERT_TRUE(seen.waitFor(1));
  ASSERT_TRUE(stateBecomes(*timer, State::finished));
  // Turns finished into paused, so the start below only resumes the spent one-shot source.
  timer->pause();
  EXPECT_EQ(timer->state(), State::paused);
  timer->start();
  EXPECT_EQ(timer->state(), State::running);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(seen.count(), 1u) << "the resumed source has no deadline left";

  timer->pause();
  timer->fire(false);  // ends finished again, on this thread
  ASSERT_EQ(timer->state(), State::finished);
  auto restart = now();
  timer->start();
  // The fires are the first deadline, the manual fire and the rebuilt source's deadline, so the
  // third one is measured.
  ASSERT_TRUE(seen.waitFor(3));
  std::lock_guard lock(seen.mutex);
  EXPECT_GE(seen.times[2], restart + 20ms);
}

TEST(TimerTest, ResetWithoutRestartStaysPausedWithTheNewInterval) {
  Seen seen;
  // Ten seconds keep the first source from firing before the reset replaces it.
  auto timer =
      Timer::every(Interval::seconds(10), std::nullopt, kNoTolerance, nullptr, seen.observer());
  EXPECT_EQ(timer->state(), State::running);
  timer->reset(Interval::milliseconds(20), false);
  EXPECT_EQ(timer->state(), State::paused);
  EXPECT_EQ(timer->interval(), Interval::milliseconds(20));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(seen.count(), 0u);
  timer->start();
  ASSERT_TRUE(seen.waitFor(2));
  // Without a new interval the timer keeps its 20 ms; the state is read before the new source's
  // first deadline is due.
  timer->reset(std::nullopt, true);
  EXPECT_EQ(timer->state(), State::running);
  EXPECT_EQ(timer->interval(), Interval::milliseconds(20));
}

TEST(TimerTest, ResetOfAFiniteTimerRestoresItsCount) {
  Seen seen;
  auto timer = Timer::every(Interval::milliseconds(20), 2, kNoTolerance, nullptr, seen.observer());
  ASSERT_TRUE(seen.waitFor(1));
  timer->reset(std::nullopt, false);
  // The first fire left 1; the reset restores 2, and with no restart nothing can lower it again.
  EXPECT_EQ(timer->remainingIterations(), 2);
}

TEST(TimerTest, FireAndPauseRunsObserversOnTheCallerAndEndsPaused) {
  Seen seen;
  auto timer = Timer::every(Interval::milliseconds(100), std::nullopt, kNoTolerance, nullptr,
                            seen.observer());
  timer->fire(true);
  EXPECT_EQ(timer->state(), State::paused);
  // Past the 100 ms deadline, so a source still resumed would have fired a second time.
  std::this_thread::sleep_for(150ms);
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.threads.size(), 1u) << "the source was suspended before its deadline";
  EXPECT_EQ(seen.threads[0], std::this_thread::get_id());
  EXPECT_FALSE(seen.onQueue[0]);
}

TEST(TimerTest, ObserversMayBeAddedAndRemovedAndAllRemovedWithAStop) {
  Seen first;
  Seen second;
  auto timer = Timer::make(Interval::milliseconds(20), Timer::Mode::infinite(), kNoTolerance,
                           nullptr, first.observer());
  auto token = timer->observe(second.observer());
  timer->fire(false);
  timer->remove(token);
  // An unknown token is ignored.
  timer->remove(999);
  timer->fire(false);
  // The first observer saw both manual fires, the second only the one before its removal.
  EXPECT_EQ(first.count(), 2u);
  EXPECT_EQ(second.count(), 1u);
  timer->start();
  timer->removeAllObservers(true);
  EXPECT_EQ(timer->state(), State::paused);
  timer->fire(false);
  EXPECT_EQ(first.count(), 2u);
}

TEST(TimerTest, DroppingATimerStopsItsFires) {
  auto count = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<Timer> weak;
  {
    auto timer = Timer::every(Interval::milliseconds(10), std::nullopt, kNoTolerance, nullptr,
                              [count](Timer&) { ++*count; });
    weak = timer;
    ASSERT_TRUE(eventually([&] { return count->load() >= 1; }));
  }
  // Polled, since an event in progress may hold the timer for a moment longer than the block
  // above.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  auto seen = count->load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count->load(), seen);
}

}  // namespace
}  // namespace zyvra::repeat_timer
