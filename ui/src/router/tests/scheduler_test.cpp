/*
 * Checks timer order, repeating, cancelling and sleeping on the fake clock, and firing and
 * cancelling on the real event loop. The fake tests move time with advance(), and due actions run
 * before it returns.
 */
#include "router/scheduler.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <string>
#include <vector>

#include "router/detach.hpp"

namespace appcore::router {
namespace {

using std::chrono::milliseconds;

TEST(FakeSchedulerTest, DueActionsRunInTimeOrderRepeatsRearmAndCancelledOnesNever) {
  FakeScheduler scheduler;
  std::vector<std::string> ran;
  scheduler.start(milliseconds(300), [&] { ran.push_back("once@300"); });
  const auto tick = scheduler.start(
      milliseconds(100), [&] { ran.push_back("tick"); }, true);
  const auto dropped = scheduler.start(milliseconds(50), [&] { ran.push_back("dropped"); });
  scheduler.cancel(dropped);
  // Ticks fall due at 100 and 200; the next one, at 300, is past 250.
  scheduler.advance(milliseconds(250));
  EXPECT_EQ(ran, (std::vector<std::string>{"tick", "tick"}));
  scheduler.advance(milliseconds(60));
  // At a tie the timer started first runs first.
  EXPECT_EQ(ran, (std::vector<std::string>{"tick", "tick", "once@300", "tick"}));
  scheduler.cancel(tick);
  // From 310 to 1310 an uncancelled tick would run ten more times.
  scheduler.advance(milliseconds(1000));
  EXPECT_EQ(ran.size(), 4u);
  EXPECT_EQ(scheduler.pending(), 0u);
}

QCoro::Task<void> sleepThenMark(bool* woke) {
  co_await Scheduler::current().sleep(milliseconds(500));
  *woke = true;
}

TEST(FakeSchedulerTest, ASleepEndsWhenTheClockPassesItsDelay) {
  auto scheduler = std::make_shared<FakeScheduler>();
  Scheduler::setCurrent(scheduler);
  bool woke = false;
  detach(sleepThenMark(&woke));
  // One millisecond short of the 500 delay, so an early wake would show.
  scheduler->advance(milliseconds(499));
  EXPECT_FALSE(woke);
  scheduler->advance(milliseconds(1));
  EXPECT_TRUE(woke);
  // Drops the fake so later tests get a QtScheduler on demand.
  Scheduler::setCurrent(nullptr);
}

TEST(QtSchedulerTest, ATimerFiresOnTheLoopAndACancelledOneDoesNot) {
  QtScheduler scheduler;
  int fired = 0, cancelledFired = 0;
  scheduler.start(milliseconds(1), [&] { ++fired; });
  scheduler.cancel(scheduler.start(milliseconds(1), [&] { ++cancelledFired; }));
  QElapsedTimer clock;
  clock.start();
  while (fired == 0 && clock.elapsed() < 5000) QCoreApplication::processEvents();
  // One more turn of the loop gives a wrongly kept timer the chance to fire.
  QCoreApplication::processEvents();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelledFired, 0);
}

}  // namespace
}  // namespace appcore::router
