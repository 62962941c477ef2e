/*
 * Exercises serial queues, the shared pool, work items and delayed work through their visible
 * effects. Gates made of promises and latches fix the order of events where timing alone would
 * leave it open. Waits on futures are bounded, so a stuck queue shows up as a failed expectation.
 * An empty submit on a serial queue serves as a barrier: once its future is ready, the work queued
 * before it has run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <vector>

#include "Dispatch/global_queue.hpp"
#include "Dispatch/serial_queue.hpp"
#include "dispatch_test_support.hpp"

namespace zyvra::dispatch {
namespace {

using namespace testing;

// Counts how many bodies run at once and the most seen.
struct Overlap {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // Raises the maximum without a lock. A failed exchange reloads the seen value, so the loop ends
  // once this count is stored or another thread has stored one at least as high.
  void enter() {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --inside; }
};

TEST(SerialQueueTest, RunsWorkOneAtATimeInArrivalOrderOnItsOwnThread) {
  auto queue = SerialQueue::make("com.zyvra.test.serial");
  EXPECT_EQ(queue->label(), "com.zyvra.test.serial");
  EXPECT_FALSE(queue->isCurrent());
  Overlap overlap;
  std::vector<int> order;
  std::atomic<bool> allOnQueue{true};
  for (int i = 0; i < 200; ++i) {
    queue->async([&, i] {
      overlap.enter();
      if (!queue->isCurrent()) allOnQueue = false;
      order.push_back(i);
      // Yielding inside the body gives a second thread, if there were one, a chance to enter and
      // push the maximum to 2.
      std::this_thread::yield();
      overlap.leave();
    });
  }
  // Submitted last, so it sees all 200 entries. The vector needs no lock, since the blocks run one
  // at a time and the test reads it only after this future is ready.
  auto done = queue->submit([&] { return order.size(); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(overlap.most.load(), 1);
  EXPECT_TRUE(allOnQueue.load());
}

TEST(SerialQueueTest, SubmitCarriesTheExceptionOfTheWork) {
  auto queue = SerialQueue::make("com.zyvra.test.submit");
  // The throw must surface from get on the future, not on the queue's thread.
  auto failed = queue->submit([]() -> int { throw std::runtime_error("broken"); });
  ASSERT_EQ(failed.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(failed.get(), std::runtime_error);
}

// Leaving the inner scope drops the last reference, and the destructor joins the worker after it
// has emptied its FIFO. The count is therefore 50 right away, with no polling.
TEST(SerialQueueTest, DestroyingTheQueueLetsQueuedWorkFinish) {
  std::atomic<int> ran{0};
  {
    auto queue = SerialQueue::make("com.zyvra.test.drain");
    for (int i = 0; i < 50; ++i) queue->async([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(SerialQueueTest, TheLastOwnerMayLetGoOnTheQueueItself) {
  std::atomic<bool> ran{false};
  std::promise<void> released;
  auto ourRelease = released.get_future();
  auto queue = SerialQueue::make("com.zyvra.test.self");
  queue->async([&ran, &ourRelease, keep = queue]() mutable {
    // Waits until the test has dropped its own reference; otherwise that one might be the last,
    // and the queue would be destroyed on the test's thread instead.
    ourRelease.wait_for(5s);
    keep.reset();  // the last reference: the queue goes away on its own thread
    // Set after the reset, so the flag also shows that destroying the queue from its own block
    // returned.
    ran = true;
  });
  queue.reset();
  released.set_value();
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(GlobalQueueTest, EveryClassRunsConcurrentlyOnTheSharedPool) {
  // With a single pool thread the first body would block in the latch for good and the second
  // would never start.
  ASSERT_GE(globalPoolSize(), 2u) << "the pool needs two threads for this test";
  auto background = globalQueue(QoSClass::background);
  auto interactive = globalQueue(QoSClass::userInteractive);
  EXPECT_EQ(background, globalQueue(QoSClass::background));
  EXPECT_NE(background, interactive);
  // Two bodies that each wait for the other can only finish side by side.
  std::latch both(2);
  std::atomic<int> onOwnQueue{0};
  auto body = [&](std::shared_ptr<Queue> queue) {
    return [&, queue] {
      // Both classes share threads, so this checks that each block still sees the queue it was
      // posted to as the current one.
      if (queue->isCurrent()) ++onOwnQueue;
      both.arrive_and_wait();
    };
  };
  auto a = background->submit(body(background));
  auto b = interactive->submit(body(interactive));
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(onOwnQueue.load(), 2);
}

TEST(WorkItemTest, CancelledBeforeItsTurnItDoesNotRun) {
  auto queue = SerialQueue::make("com.zyvra.test.items");
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Holds the only worker, so the cancel below surely comes before either item has its turn.
  queue->async([gate] { gate.wait_for(5s); });
  std::atomic<int> ran{0};
  auto kept = WorkItem::make([&] { ++ran; });
  // Adding 100 rather than 1 tells the items apart: a wrong run would leave 100 or 101 instead of
  // 1.
  auto cancelled = WorkItem::make([&] { ran += 100; });
  queue->async(kept);
  queue->async(cancelled);
  cancelled->cancel();
  release.set_value();
  queue->submit([] {}).wait_for(5s);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(cancelled->isCancelled());
  EXPECT_FALSE(kept->isCancelled());
}

// Cancelling is checked only before the body starts. The entered promise proves that the body is
// already running when cancel is called, and the gate keeps it there until afterwards.
TEST(WorkItemTest, CancelDoesNotStopARunUnderWay) {
  auto queue = SerialQueue::make("com.zyvra.test.running");
  std::promise<void> entered;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> finished{false};
  auto item = WorkItem::make([&, gate] {
    entered.set_value();
    gate.wait_for(5s);
    finished = true;
  });
  queue->async(item);
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  item->cancel();
  release.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(RunAfterTest, DelayedWorkRunsByDeadlineNeverEarly) {
  auto queue = SerialQueue::make("com.zyvra.test.after");
  std::mutex mutex;
  std::vector<std::pair<int, TimePoint>> runs;
  auto start = now();
  // Posted out of order, so the expected order can only come from the deadlines.
  for (int ms : {60, 20, 40}) {
    queue->asyncAfter(start + std::chrono::milliseconds(ms), [&, ms] {
      std::lock_guard lock(mutex);
      runs.emplace_back(ms, now());
    });
  }
  // A deadline in the past skips the scheduler and is queued directly, so this item is expected
  // ahead of the 20 ms one.
  queue->asyncAfter(start - 1s, WorkItem::make([&] {
                      std::lock_guard lock(mutex);
                      runs.emplace_back(0, now());
                    }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return runs.size() == 4;
  }));
  std::lock_guard lock(mutex);
  std::vector<int> order;
  for (auto& [ms, at] : runs) {
    order.push_back(ms);
    EXPECT_GE(at, start + std::chrono::milliseconds(ms)) << "ran early: " << ms;
  }
  EXPECT_EQ(order, (std::vector<int>{0, 20, 40, 60}));
}

// Covers three ways for delayed work to vanish: the item is cancelled and does nothing when
// performed, the far-future deadline is never stored, and the orphan's queue is gone when the
// scheduler tries to lock its weak reference.
TEST(RunAfterTest, CancelledOrNeverDueOrOrphanedWorkDoesNotRun) {
  std::atomic<int> ran{0};
  auto queue = SerialQueue::make("com.zyvra.test.after-drop");
  auto item = WorkItem::make([&] { ++ran; });
  queue->asyncAfter(now() + 20ms, item);
  item->cancel();
  queue->asyncAfter(kDistantFuture, [&] { ++ran; });
  {
    auto orphaned = SerialQueue::make("com.zyvra.test.after-orphan");
    orphaned->asyncAfter(now() + 20ms, [&] { ++ran; });
  }
  // Sleeps well past both 20 ms deadlines, and the barrier after it covers work that has just
  // reached the queue.
  std::this_thread::sleep_for(60ms);
  queue->submit([] {}).wait_for(5s);
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace zyvra::dispatch
