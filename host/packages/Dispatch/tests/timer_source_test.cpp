/*
 * Tests timer sources against the real clock, mostly on a serial queue. A fire is recorded as a
 * moment, and the tests compare counts and lower time bounds, since a loaded machine may run late
 * but must not run early. Each test starts from a fresh, suspended source, so nothing fires until
 * resume balances that first suspension.
 */
#include "Dispatch/timer_source.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "Dispatch/global_queue.hpp"
#include "Dispatch/serial_queue.hpp"
#include "dispatch_test_support.hpp"

namespace zyvra::dispatch {
namespace {

using namespace testing;

// The default handler records each fire and checks that it runs on the queue. Members initialise
// in declaration order, so the queue must stay ahead of the source built from it.
class TimerSourceTest : public ::testing::Test {
 protected:
  std::shared_ptr<SerialQueue> queue_ = SerialQueue::make("com.zyvra.test.timer-source");
  std::shared_ptr<TimerSource> source_ = TimerSource::make(queue_);
  Moments fires_;

  void SetUp() override {
    source_->setEventHandler([this] {
      EXPECT_TRUE(queue_->isCurrent());
      fires_.mark();
    });
  }
  // Cancelling drops the stored handler, which captures the fixture.
  void TearDown() override { source_->cancel(); }
  // Lets what is due run, then a little more.
  void settle(std::chrono::milliseconds span = 60ms) {
    // The sleep lets deadlines pass, and the empty submit then waits behind runs already on the
    // serial queue.
    std::this_thread::sleep_for(span);
    queue_->submit([] {}).wait_for(5s);
  }
};

TEST_F(TimerSourceTest, StartsSuspendedAndRunsOnceResumedAsOftenAsSuspended) {
  auto start = now();
  source_->schedule(start + 20ms, std::nullopt);
  settle();
  EXPECT_EQ(fires_.count(), 0u) << "a new source is suspended";
  // The suspension count goes from 1 to 2 here, back to 1 with the next resume, and reaches 0 only
  // with the one after.
  source_->suspend();
  source_->resume();
  settle(10ms);
  EXPECT_EQ(fires_.count(), 0u) << "one resume undoes one of two suspensions";
  source_->resume();
  ASSERT_TRUE(fires_.waitForCount(1));
  settle();
  EXPECT_EQ(fires_.count(), 1u) << "a deadline passed while suspended fires once";
  source_->resume();  // already running: nothing changes
  settle(10ms);
  EXPECT_EQ(fires_.count(), 1u);
}

// The scheduler is asleep until this deadline when the suspension takes it away; it wakes at
// that time with nothing of the entry left to read (an AddressSanitizer build shows a read).
TEST_F(TimerSourceTest, SuspendedWhileTheSchedulerWaitsForItItDoesNotFire) {
  // The deadline lies 100 ms ahead, the suspension comes after about 20 ms, and the 200 ms settle
  // carries the test past the moment it would have fired.
  source_->schedule(now() + 100ms, std::nullopt);
  source_->resume();
  std::this_thread::sleep_for(20ms);
  source_->suspend();
  settle(200ms);
  EXPECT_EQ(fires_.count(), 0u);
}

TEST_F(TimerSourceTest, RepeatsByPeriodUntilSuspendedAndNeverEarly) {
  auto start = now();
  source_->schedule(start + 10ms, Nanoseconds(20ms));
  source_->resume();
  ASSERT_TRUE(fires_.waitForCount(3));
  source_->suspend();
  auto seen = fires_.count();
  settle();
  EXPECT_EQ(fires_.count(), seen);
  auto times = fires_.times();
  EXPECT_GE(times[0], start + 10ms);
  // The third deadline is 10 + 2 * 20 = 50 ms. Merged fires can only push the third run later, so
  // the bound holds on a slow machine too.
  EXPECT_GE(times[2], start + 50ms);
}

TEST_F(TimerSourceTest, MissedRepeatsMergeIntoOneFire) {
  std::atomic<int> runs{0};
  std::uint64_t firstData = 0;
  std::uint64_t secondData = 0;
  source_->setEventHandler([&] {
    int run = ++runs;
    if (run == 1) {
      firstData = source_->data();
      // Deadlines keep passing while the handler sleeps, but no second run is posted until it
      // returns; they add up for run 2.
      std::this_thread::sleep_for(100ms);  // five periods go by
    } else if (run == 2) {
      secondData = source_->data();
    }
  });
  source_->schedule(now(), Nanoseconds(20ms));
  source_->resume();
  ASSERT_TRUE(eventually([&] { return runs.load() >= 2; }));
  source_->suspend();
  // The run counter rises before secondData is written, so this waits for run 2 to finish before
  // the value is read.
  queue_->submit([] {}).wait_for(5s);
  EXPECT_EQ(firstData, 1u);
  // About five periods are expected; three leaves room for timing jitter and still proves that
  // fires were merged.
  EXPECT_GE(secondData, 3u);
}

TEST_F(TimerSourceTest, HandlerRunsNeverOverlapOnAConcurrentQueue) {
  // The global queue could run two handlers side by side, so only the source itself can keep them
  // apart.
  auto concurrent = TimerSource::make(globalQueue());
  // Shared with the handler: a run still under way after cancel() keeps it alive.
  struct Counts {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> runs{0};
  };
  auto counts = std::make_shared<Counts>();
  concurrent->setEventHandler([counts] {
    int n = ++counts->inside;
    if (n > counts->most) counts->most = n;
    // Each run outlasts the 1 ms period, so new fires are due while the handler is still inside.
    std::this_thread::sleep_for(3ms);
    --counts->inside;
    ++counts->runs;
  });
  concurrent->schedule(now(), Nanoseconds(1ms));
  concurrent->resume();
  ASSERT_TRUE(eventually([&] { return counts->runs.load() >= 10; }));
  concurrent->cancel();
  EXPECT_EQ(counts->most.load(), 1);
}

TEST_F(TimerSourceTest, CancelStopsItAndDroppingTheLastReferenceToo) {
  source_->schedule(now() + 20ms, Nanoseconds(20ms));
  source_->resume();
  source_->cancel();
  EXPECT_TRUE(source_->isCancelled());
  std::atomic<int> orphanFires{0};
  {
    // Leaving this scope destroys the source while it is armed, and its destructor takes the
    // deadline back from the scheduler.
    auto orphan = TimerSource::make(queue_);
    orphan->setEventHandler([&] { ++orphanFires; });
    orphan->schedule(now() + 20ms, Nanoseconds(20ms));
    orphan->resume();
  }
  // Long enough for several 20 ms periods, so a timer that survived would show up in a count.
  settle(80ms);
  EXPECT_EQ(fires_.count(), 0u);
  EXPECT_EQ(orphanFires.load(), 0);
}

TEST_F(TimerSourceTest, RescheduleReplacesTheDeadline) {
  auto start = now();
  source_->schedule(start + 20ms, std::nullopt);
  // The source is still suspended, so neither call arms anything; the second simply overwrites the
  // stored deadline.
  source_->schedule(start + 70ms, std::nullopt);
  source_->resume();
  ASSERT_TRUE(fires_.waitForCount(1));
  EXPECT_GE(fires_.times()[0], start + 70ms);
  settle();
  // A single fire shows that the first deadline left nothing behind.
  EXPECT_EQ(fires_.count(), 1u);
}

}  // namespace
}  // namespace zyvra::dispatch
