/*
 * Exercises pairs of ends over real serial queues, so calls and replies cross threads as they
 * would in use. The fixture's call helper blocks the test thread until the reply arrives, which
 * makes the steps of a test run in sequence. The tests check the loop on which work happens, the
 * forms of a reply, the order of calls, and the answers that the channel gives by itself.
 */
#include <gtest/gtest.h>

#include <Dispatch/serial_queue.hpp>
#include <MethodChannel/method_channel.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zyvra::method_channel {
namespace {

using namespace std::chrono_literals;

// The block holds the queue by shared pointer, so the queue lives as long as the loop made from
// it.
Loop loopOf(const std::shared_ptr<dispatch::Queue>& queue) {
  return [queue](std::function<void()> block) { queue->async(std::move(block)); };
}

// Two ends, each on a serial queue of its own, as the UI library and the application are.
class MethodChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ui, host] = MethodChannel::makePair("kestrom", loopOf(uiQueue_), loopOf(hostQueue_));
    ui_ = ui;
    host_ = host;
  }

  // Calls from the UI end and waits (bounded) for the reply; also notes where it arrived.
  MethodReply call(std::string method, Value arguments = {}) {
    std::promise<MethodReply> promise;
    auto future = promise.get_future();
    ui_->invokeMethod(std::move(method), std::move(arguments), [this, &promise](MethodReply reply) {
      // Set before the promise is fulfilled, so the test thread reads the right value once call
      // returns.
      replyOnUiQueue_ = uiQueue_->isCurrent();
      promise.set_value(std::move(reply));
    });
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      return MethodError{"test", "no reply", {}};
    }
    return future.get();
  }

  std::shared_ptr<dispatch::SerialQueue> uiQueue_ = dispatch::SerialQueue::make("test.ui");
  std::shared_ptr<dispatch::SerialQueue> hostQueue_ = dispatch::SerialQueue::make("test.host");
  std::shared_ptr<MethodChannel> ui_;
  std::shared_ptr<MethodChannel> host_;
  std::atomic<bool> replyOnUiQueue_ = false;
};

TEST_F(MethodChannelTest, CallsAreHandledOnTheReceiverAndAnsweredOnTheCallersLoop) {
  std::atomic<bool> handledOnHost = false;
  host_->setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    handledOnHost = hostQueue_->isCurrent();
    result.success(Map{{"method", call.method}, {"argument", call.arguments}});
  });
  const auto reply = call("getDeviceOs", List{1, 2.0});
  EXPECT_TRUE(handledOnHost);
  EXPECT_TRUE(replyOnUiQueue_);
  // Map equality depends on order and kind, so this also shows that the entries keep their order
  // and that 1 and 2.0 come back as integer and double.
  EXPECT_EQ(reply, MethodReply(Value(Map{{"method", "getDeviceOs"}, {"argument", List{1, 2.0}}})));
  EXPECT_EQ(ui_->name(), "kestrom");
  EXPECT_EQ(host_->name(), "kestrom");
}

TEST_F(MethodChannelTest, RepliesOfEveryForm) {
  host_->setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    if (call.method == "null") {
      // Success without an argument sends a null value, which differs from the not-implemented
      // reply below.
      result.success();
    } else if (call.method == "error") {
      result.error("CLOSE_CONNET_FAILED", "Close connect failed", "unable to stop VPN core");
    } else {
      result.notImplemented();
    }
  });
  EXPECT_EQ(call("null"), MethodReply(Value()));
  EXPECT_EQ(call("error"), MethodReply(MethodError{"CLOSE_CONNET_FAILED", "Close connect failed",
                                                   "unable to stop VPN core"}));
  EXPECT_EQ(call("other"), MethodReply(NotImplemented{}));
}

TEST_F(MethodChannelTest, AnEndWithoutAHandlerImplementsNothing) {
  EXPECT_EQ(call("uiChannelOnReady"), MethodReply(NotImplemented{}));
  host_->setMethodCallHandler([](const MethodCall&, MethodResult result) { result.success(1); });
  EXPECT_EQ(call("x"), MethodReply(Value(1)));
  // The handler is looked up when a call arrives, and the previous call has been answered by now,
  // so the next one meets an empty handler.
  host_->setMethodCallHandler(nullptr);
  EXPECT_EQ(call("x"), MethodReply(NotImplemented{}));
}

TEST_F(MethodChannelTest, AReplyMadeOnAnotherThreadStillArrivesOnTheCallersLoop) {
  std::vector<std::thread> workers;
  std::mutex mutex;
  host_->setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    std::lock_guard lock(mutex);
    // The thread's copy of the result outlives the handler. That copy keeps the call open, so
    // returning from the handler does not count as dropping it.
    workers.emplace_back([result] {
      std::this_thread::sleep_for(10ms);
      result.success(true);
    });
  });
  EXPECT_EQ(call("startConnect"), MethodReply(Value(true)));
  EXPECT_TRUE(replyOnUiQueue_);
  // The reply may arrive while the handler is still storing the thread; taking the lock waits for
  // that to finish before the join.
  std::lock_guard lock(mutex);
  for (auto& worker : workers) worker.join();
}

TEST_F(MethodChannelTest, CallsWithoutAReplyCallbackFromManyThreads) {
  std::mutex mutex;
  std::vector<std::int64_t> received;
  ui_->setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    std::lock_guard lock(mutex);
    received.push_back(*call.arguments.asInt());
    result.success();  // nobody waits for it: dropped
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([this, t] {
      // The number carries its sender: 203 is the fourth call of sender 2, as i starts at 0.
      for (int i = 0; i < 25; ++i) host_->invokeMethod("updateVPNStatus", t * 100 + i);
    });
  }
  for (auto& sender : senders) sender.join();
  // The queue is serial and the senders have been joined, so this empty block runs after the 100
  // calls; waiting for it waits for them.
  uiQueue_->submit([] {}).wait_for(10s);
  std::lock_guard lock(mutex);
  EXPECT_EQ(received.size(), 100u);
  // Each sender's calls keep their order.
  for (int t = 0; t < 4; ++t) {
    // Senders may interleave freely, so order is checked within one sender at a time, by growing
    // numbers.
    std::int64_t last = -1;
    for (auto value : received) {
      if (value / 100 != t) continue;
      EXPECT_GT(value, last);
      last = value;
    }
  }
}

TEST_F(MethodChannelTest, TheChannelAnswersWhatTheHandlerCannot) {
  host_->setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    if (call.method == "throws") throw std::runtime_error("boom");
    if (call.method == "drops") return;
    if (call.method == "answersThenThrows") {
      result.success(7);
      throw std::runtime_error("late");
    }
  });
  // The exception's text must travel in the error message, so that the caller learns the cause.
  const auto thrown = call("throws");
  ASSERT_TRUE(std::holds_alternative<MethodError>(thrown));
  EXPECT_EQ(std::get<MethodError>(thrown).code, kChannelErrorCode);
  EXPECT_NE(std::get<MethodError>(thrown).message->find("boom"), std::string::npos);

  // No code path answers here; the error comes from the call's state when its last reference goes.
  const auto dropped = call("drops");
  ASSERT_TRUE(std::holds_alternative<MethodError>(dropped));
  EXPECT_EQ(std::get<MethodError>(dropped).code, kChannelErrorCode);

  // The exception comes after the answer and must neither replace it nor trip the assertion
  // against second replies.
  EXPECT_EQ(call("answersThenThrows"), MethodReply(Value(7)));
}

TEST_F(MethodChannelTest, ACallToAnEndThatIsGoneFailsAtOnce) {
  // This is the last strong reference, since the ends hold each other weakly. The call then fails
  // on the UI end itself, yet its reply still arrives through the UI queue.
  host_.reset();
  const auto reply = call("getDeviceID");
  ASSERT_TRUE(std::holds_alternative<MethodError>(reply));
  EXPECT_EQ(std::get<MethodError>(reply).code, kChannelErrorCode);
  EXPECT_TRUE(replyOnUiQueue_);
}

#ifndef NDEBUG
// The second success should hit the assertion and end the process. The promise only lets the
// function return early if that does not happen. Built only where assert is active.
void answerTwice() {
  auto queue = dispatch::SerialQueue::make("death.host");
  auto ends = MethodChannel::makePair("kestrom", loopOf(queue), loopOf(queue));
  std::promise<void> handled;
  ends.second->setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    result.success(1);
    result.success(2);
    handled.set_value();
  });
  ends.first->invokeMethod("twice", nullptr, [](MethodReply) {});
  handled.get_future().wait_for(10s);
}

TEST(MethodChannelDeathTest, ASecondReplyAsserts) {
  // The queues run threads of their own, which do not survive a plain fork; this style starts the
  // test program afresh for the dying child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(answerTwice(), "answered twice");
}
#endif

}  // namespace
}  // namespace zyvra::method_channel
