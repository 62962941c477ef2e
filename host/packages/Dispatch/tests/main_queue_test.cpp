/*
 * Checks the two ways a main queue runs its blocks: by a caller that drains it while unbound, and
 * by a loop that receives them once bound. The tests play both roles on their own thread, which
 * keeps the order predictable. They also check that isCurrent follows the running block or the
 * bound thread.
 */
#include "Dispatch/main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "Dispatch/global_queue.hpp"
#include "dispatch_test_support.hpp"

namespace zyvra::dispatch {
namespace {

using namespace testing;

TEST(MainQueueTest, UnboundWorkWaitsForTheDrainingCaller) {
  auto main = MainQueue::make("com.zyvra.test.main");
  std::vector<int> order;
  bool current = false;
  // Block 3 is posted from within block 1 but lands behind block 2, which is already queued, hence
  // the order 1, 2, 3 and a count of three.
  main->async([&] {
    order.push_back(1);
    current = main->isCurrent();
    main->async([&] { order.push_back(3); });  // added while draining: runs in the same drain
  });
  main->async([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(main->isCurrent());
  EXPECT_EQ(main->drain(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(current);
  EXPECT_EQ(main->drain(), 0u);
}

TEST(MainQueueTest, DrainUntilRunsWorkPostedFromOtherThreadsAndEndsAtItsBound) {
  auto main = MainQueue::make("com.zyvra.test.main-wait");
  std::atomic<int> ran{0};
  globalQueue()->asyncAfter(now() + 10ms, [&] { main->async([&] { ++ran; }); });
  EXPECT_TRUE(main->drainUntil([&] { return ran.load() == 1; }, 5000ms));
  // Nothing raises the counter to 2, so this call can only end by its 20 ms timeout.
  EXPECT_FALSE(main->drainUntil([&] { return ran.load() == 2; }, 20ms));
}

TEST(MainQueueTest, BindingHandsQueuedAndLaterWorkToTheLoop) {
  auto main = MainQueue::make("com.zyvra.test.main-bound");
  std::vector<int> order;
  main->async([&] { order.push_back(1); });
  // A loop of our own: blocks run when the test says so, on this thread.
  std::vector<std::function<void()>> loop;
  // Binding forwards the waiting block 1 at once, so it takes the first place in the loop ahead of
  // block 2.
  main->bind([&](std::function<void()> work) { loop.push_back(std::move(work)); },
             std::this_thread::get_id());
  main->async([&] {
    order.push_back(2);
    EXPECT_TRUE(main->isCurrent());
  });
  EXPECT_TRUE(main->isBound());
  // No block is running here; the answer comes from comparing thread ids.
  EXPECT_TRUE(main->isCurrent()) << "the loop's thread is the main queue's";
  EXPECT_EQ(main->drain(), 0u) << "a bound queue is drained by its loop";
  ASSERT_EQ(loop.size(), 2u);
  for (auto& work : loop) work();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  bool elsewhere = true;
  // The join comes before the read, so a plain bool is enough.
  std::thread([&] { elsewhere = main->isCurrent(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST(MainQueueTest, TheProcessHasOneMainQueue) {
  EXPECT_EQ(mainQueue(), mainQueue());
  EXPECT_FALSE(mainQueue()->label().empty());
}

}  // namespace
}  // namespace zyvra::dispatch
