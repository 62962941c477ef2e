/*
 * Tests how an application shuts down: terminateAfter runs a cleanup under a time limit, reports
 * the result to a callback and then asks the application to terminate. A recording application
 * keeps cleanup, callback and termination in one log, so their order can be compared. The fake
 * timer lets a test choose when the limit runs out, and the test thread drains the main queue
 * itself. A second group covers the delegate's say in quitting and reopening.
 */
#include "AppleExtension/application.hpp"

#include <gtest/gtest.h>

#include <Dispatch/main_queue.hpp>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch_test_support.hpp"
#include "limit_timer_fake.hpp"

namespace zyvra::apple_extension {
namespace {

using namespace dispatch::testing;
using testing::LimitTimerFake;
using Result = Application::TerminateResult;

// Records what the application is asked, in one log with the callbacks' calls.
class RecordingApplication : public Application {
 public:
  // The entry also tells where the request arrived, so a call outside the main queue fails the log
  // comparison.
  void terminate() override { note(dispatch::mainQueue()->isCurrent() ? "terminate" : "off-main"); }
  void activeApp() override { note("front"); }
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(what));
  }
  // Returns a copy made under the lock, because a cleanup on another thread may add entries while
  // the test compares them.
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

class TerminateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs what earlier tests left on the shared queue, so it does not turn up during this one.
    dispatch::mainQueue()->drain();
    Application::setShared(app_);
  }
  void TearDown() override { Application::setShared(nullptr); }
  // Drains the main queue until the newest entry is "terminate"; false if that takes more than
  // five seconds.
  bool terminated() {
    return dispatch::mainQueue()->drainUntil(
        [&] {
          auto log = app_->log();
          return !log.empty() && log.back() == "terminate";
        },
        5000ms);
  }

  std::shared_ptr<RecordingApplication> app_ = std::make_shared<RecordingApplication>();
};

TEST_F(TerminateTest, AsksOnceAfterTheCallbackInEachCase) {
  // Each row gives the exact log expected once termination has been asked for. A cleanup that
  // outlives the limit is missing from its row because it is still held back at that point.
  struct Case {
    const char* name;
    bool outlives;
    bool withCallback;
    std::vector<std::string> log;
  } cases[] = {
      {"in time", false, true, {"cleanup", "normal", "terminate"}},
      {"outlives the limit", true, true, {"timeout", "terminate"}},
      {"in time, no callback", false, false, {"cleanup", "terminate"}},
      {"outlives, no callback", true, false, {"terminate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh log; app_ is set as well because terminated() reads from it.
    auto app = std::make_shared<RecordingApplication>();
    app_ = app;
    Application::setShared(app);
    LimitTimerFake limit;
    // An outliving cleanup waits on this promise, so the test decides when it ends. The shared
    // future can be copied into the cleanup, where a plain one could only be moved.
    auto hold = std::make_shared<std::promise<void>>();
    auto released = hold->get_future().share();
    std::function<void(Result)> callback;
    if (c.withCallback) {
      callback = [app](Result r) { app->note(r == Result::normal ? "normal" : "timeout"); };
    }
    Application::terminateAfter(
        [app, outlives = c.outlives, released] {
          if (outlives) released.wait_for(5s);
          app->note("cleanup");
        },
        5.0, callback, limit.timer());
    // The cleanup may or may not have run by now, so an empty log passes too; only a callback or
    // termination entry would be too early.
    for (const auto& entry : app->log()) {
      EXPECT_EQ(entry, "cleanup") << "returns before the main queue runs the rest";
    }
    // In the other rows the limit has not expired, so only the end of the cleanup can bring
    // termination.
    if (c.outlives) limit.expire();
    ASSERT_TRUE(terminated());
    dispatch::mainQueue()->drainUntil([] { return false; }, 20ms);  // nothing more comes
    EXPECT_EQ(app->log(), c.log);
    // A single entry shows that the timer was asked for once, with 5.0 taken as seconds.
    EXPECT_EQ(limit.limits(), (std::vector<dispatch::Nanoseconds>{5s}));
    hold->set_value();
    limit.expire();  // a late limit changes nothing
    // A released cleanup still adds its own entry, so "outlives the limit" grows from two entries
    // to three, while the rows that ended in time keep their size.
    EXPECT_TRUE(
        eventually([&] { return app->log().size() == c.log.size() + (c.outlives ? 1 : 0); }));
  }
}

TEST_F(TerminateTest, AFailingCleanupStillEndsInTermination) {
  LimitTimerFake limit;
  // The limit does not expire here, so termination has to follow from the exception, and the
  // callback is told normal, not timeout.
  Application::terminateAfter(
      [] { throw std::runtime_error("stop failed"); }, 5.0,
      [this](Result r) { app_->note(r == Result::normal ? "normal" : "timeout"); }, limit.timer());
  ASSERT_TRUE(terminated());
  EXPECT_EQ(app_->log(), (std::vector<std::string>{"normal", "terminate"}));
}

TEST_F(TerminateTest, WithoutACleanupItAsksBeforeReturningAndWithOneFromTheMainQueue) {
  // This runs on the test thread outside a drain, so a direct call to terminate logs "off-main";
  // the call with a cleanup below has to go through the queue.
  Application::terminateAfter(nullptr);
  EXPECT_EQ(app_->log(), (std::vector<std::string>{"off-main"})) << "asked at once, here";
  Application::terminateAfter([this] { app_->note("cleanup"); });
  ASSERT_TRUE(terminated());
  EXPECT_EQ(app_->log(), (std::vector<std::string>{"off-main", "cleanup", "terminate"}));
}

TEST(ApplicationTest, TerminatingWithoutAnApplicationIsAClearError) {
  Application::setShared(nullptr);
  EXPECT_THROW(Application::terminateAfter(nullptr), std::logic_error);
  EXPECT_THROW(Application::terminateAfter([] {}, 1.0, nullptr), std::logic_error);
}

}  // namespace
}  // namespace zyvra::apple_extension

namespace zyvra::apple_extension {
namespace {

// Refuses to reopen while windows are visible, where an application without a delegate agrees, so
// the test can tell whose answer it got.
class AnsweringDelegate : public ApplicationDelegate {
 public:
  explicit AnsweringDelegate(TerminateReply reply) : reply_(reply) {}
  TerminateReply applicationShouldTerminate(Application&) override { return reply_; }
  bool applicationShouldHandleReopen(Application&, bool hasVisibleWindows) override {
    return !hasVisibleWindows;
  }

 private:
  TerminateReply reply_;
};

class QuietApplication : public Application {
 public:
  void terminate() override {}
  void activeApp() override {}
};

TEST(ApplicationDelegateTest, TheDelegateAnswersWhileItLivesAndQuittingIsAllowedWithoutOne) {
  QuietApplication app;
  EXPECT_EQ(app.shouldTerminate(), TerminateReply::terminateNow);
  EXPECT_TRUE(app.shouldHandleReopen(true));
  // terminateNow is also the answer without a delegate, so it is the other two replies that prove
  // the delegate is asked.
  for (auto reply : {TerminateReply::terminateCancel, TerminateReply::terminateLater,
                     TerminateReply::terminateNow}) {
    auto delegate = std::make_shared<AnsweringDelegate>(reply);
    app.setDelegate(delegate);
    EXPECT_EQ(app.shouldTerminate(), reply);
    EXPECT_FALSE(app.shouldHandleReopen(true));
    EXPECT_TRUE(app.shouldHandleReopen(false));
  }
  // Held weakly: the last delegate is gone with its owner.
  EXPECT_EQ(app.delegate(), nullptr);
  EXPECT_EQ(app.shouldTerminate(), TerminateReply::terminateNow);
}

}  // namespace
}  // namespace zyvra::apple_extension
