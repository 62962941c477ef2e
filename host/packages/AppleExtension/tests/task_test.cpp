/*
 * Checks tasks that run an operation and deliver its value or error through a future, with or
 * without a time limit. In a timed task the operation and the limit race, and the first to finish
 * decides what the future holds. Most timed tests pass in a fake timer and expire it by hand, and
 * a Hold keeps the operation running meanwhile, so the order of events does not hang on real time.
 * Waits are bounded, so a stuck task fails a test instead of hanging it.
 */
#include "AppleExtension/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>

#include "dispatch_test_support.hpp"
#include "limit_timer_fake.hpp"

namespace zyvra::apple_extension {
namespace {

using namespace dispatch::testing;
using testing::LimitTimerFake;

// Lets a test hold an operation until it says so (bounded).
struct Hold {
  std::promise<void> release;
  // Members are initialized in the order they are declared, so release must stay above this line.
  std::shared_future<void> released = release.get_future().share();
  void wait() const { released.wait_for(5s); }
};

// Returns false when the time runs out, so a test can assert before it calls get(), which would
// block without a bound.
template <class T>
bool ready(std::future<T>& future, std::chrono::milliseconds within = 5000ms) {
  return future.wait_for(within) == std::future_status::ready;
}

TEST(TimedTaskTest, TheValueOrTheOperationsOwnErrorBeforeTheLimit) {
  LimitTimerFake limit;
  auto value = Task<int>::detached(
      2.0, [] { return 7; }, limit.timer());
  ASSERT_TRUE(ready(value.future()));
  EXPECT_EQ(value.future().get(), 7);

  auto failing = Task<int>::detached(
      2.0, []() -> int { throw std::runtime_error("own error"); }, limit.timer());
  ASSERT_TRUE(ready(failing.future()));
  try {
    failing.future().get();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "own error");
  }
  // The limits still run out later and find the race decided.
  limit.expire();
  // Both tasks asked the timer for a limit, though neither needed it.
  EXPECT_EQ(limit.limits().size(), 2u);
}

TEST(TimedTaskTest, AfterTheLimitATimeoutWhileTheOperationRunsOnOwningWhatItUses) {
  LimitTimerFake limit;
  auto hold = std::make_shared<Hold>();
  auto resource = std::make_shared<std::string>("in use");
  // The string's only owner will be the operation's closure, so this weak pointer shows when the
  // operation has let go of it.
  std::weak_ptr<std::string> watch = resource;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    auto task = Task<std::string>(
        3.0,
        [hold, resource = std::move(resource), finished] {
          hold->wait();
          *resource += " until the end";
          *finished = true;
          return *resource;
        },
        limit.timer());
    // The operation is still held here, so the limit is sure to win the race.
    limit.expire();
    ASSERT_TRUE(ready(task.future()));
    try {
      task.future().get();
      ADD_FAILURE() << "no time-out";
    } catch (const TaskTimeoutError& error) {
      EXPECT_STREQ(error.what(), "Task timed out before completion");
    }
  }  // the caller is gone; the operation is not
  // The task object is destroyed by now, yet the held operation still keeps its string alive.
  EXPECT_FALSE(watch.expired());
  hold->release.set_value();
  // The flag is set before the closure is destroyed, so both conditions are polled together.
  EXPECT_TRUE(eventually([&] { return finished->load() && watch.expired(); }));
}

TEST(TimedTaskTest, LimitsCountWholeSeconds) {
  // The fraction is dropped, not rounded: 2.9 waits 2 seconds and 0.999 waits none.
  struct Case {
    double seconds;
    std::chrono::nanoseconds waits;
  } cases[] = {{0.5, 0s}, {0.999, 0s}, {2.9, 2s}, {3.0, 3s}, {0, 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    LimitTimerFake limit;
    Task<void>::detached(
        c.seconds, [] {}, limit.timer())
        .future()
        .wait_for(5s);
    ASSERT_EQ(limit.limits().size(), 1u);
    EXPECT_EQ(limit.limits()[0], c.waits);
  }
  // A limit must be finite, not negative and small enough to count: 2e10 seconds are 2e19
  // nanoseconds, more than the roughly 9.2e18 a signed 64-bit number holds.
  for (double bad : {-1.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(), 2e10}) {
    EXPECT_THROW(Task<void>::detached(bad, [] {}), std::invalid_argument) << bad;
  }
}

TEST(TimedTaskTest, HalfASecondTimesOutAtOnceOnTheRealTimer) {
  auto hold = std::make_shared<Hold>();
  auto task = Task<int>::detached(0.5, [hold] {
    hold->wait();
    return 1;
  });
  // The operation holds for up to 5 seconds, so a result within 2 can only be the time-out.
  ASSERT_TRUE(ready(task.future(), 2000ms)) << "a limit below a second waits no time";
  EXPECT_THROW(task.future().get(), TaskTimeoutError);
  hold->release.set_value();
}

TEST(TimedTaskTest, CancellingTheTaskDoesNotShortenTheWait) {
  LimitTimerFake limit;
  // The operation refers to this local by reference, so the test must see the operation's result
  // before it returns.
  Hold hold;
  auto task = Task<int>::detached(
      1.0,
      [&hold] {
        hold.wait();
        return 5;
      },
      limit.timer());
  task.cancel();
  EXPECT_TRUE(task.isCancelled());
  // Cancelling only marks the task: with the operation held and the limit not expired, the future
  // stays pending, and the value 5 still arrives afterwards.
  EXPECT_FALSE(ready(task.future(), 30ms));
  hold.release.set_value();
  ASSERT_TRUE(ready(task.future()));
  EXPECT_EQ(task.future().get(), 5);
}

TEST(TaskTest, TheCatchHandlerRunsOnceForAThrowingOperationAndNeverOtherwise) {
  std::atomic<int> caught{0};
  // The handler fills this plain string from the operation's side, so it is read only once the
  // future is ready.
  std::string text;
  Task<void> throwing([]() { throw std::runtime_error("bad"); },
                      [&](std::exception_ptr error) {
                        ++caught;
                        try {
                          std::rethrow_exception(error);
                        } catch (const std::exception& e) {
                          text = e.what();
                        }
                      });
  ASSERT_TRUE(ready(throwing.future()));
  // An error given to the handler counts as dealt with and does not reach the future as well.
  EXPECT_NO_THROW(throwing.future().get());
  Task<void> fine([]() {}, [&](std::exception_ptr) { ++caught; });
  ASSERT_TRUE(ready(fine.future()));
  EXPECT_EQ(caught.load(), 1);
  EXPECT_EQ(text, "bad");
}

TEST(TaskTest, CancelAsksTheOperationToStopThroughItsToken) {
  // The result is true only if the stop request reaches the operation before the polling gives up.
  Task<bool> task(
      [](std::stop_token stop) { return eventually([&] { return stop.stop_requested(); }); });
  task.cancel();
  ASSERT_TRUE(ready(task.future()));
  EXPECT_TRUE(task.future().get());
}

TEST(TaskSleepTest, SleepsItsSecondsAndEndsEarlyWithCancellation) {
  auto start = dispatch::now();
  taskSleep(0.02);
  EXPECT_GE(dispatch::now(), start + 20ms);

  // The sleep of 60 seconds is far longer than ready() waits, so only the cancellation can end it
  // in time.
  Task<void> sleeper([](std::stop_token stop) { taskSleep(60.0, stop); });
  sleeper.cancel();
  ASSERT_TRUE(ready(sleeper.future()));
  EXPECT_THROW(sleeper.future().get(), CancellationError);
  EXPECT_THROW(taskSleep(-0.1), std::invalid_argument);
}

}  // namespace
}  // namespace zyvra::apple_extension
