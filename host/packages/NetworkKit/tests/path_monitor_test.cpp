/*
 * Checks the reporting rules of PathMonitor through a fake whose send stands for a network change:
 * reports reach the handler in order on the start queue, and none arrive before start or after
 * cancel. Delivery is asynchronous, so the tests call settle before reading results.
 */
#include "NetworkKit/path_monitor.hpp"

#include <gtest/gtest.h>

#include <Dispatch/serial_queue.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "dispatch_test_support.hpp"
#include "fake_path_monitor.hpp"

namespace zyvra::network_kit {
namespace {

using testing::FakePathMonitor;
using testing::makePath;
using Type = NWInterface::InterfaceType;
using namespace std::chrono_literals;

// Filled on the queue and read by the test thread, hence the mutex.
struct Seen {
  std::mutex mutex;
  std::vector<NWPath> paths;
  bool onQueue = true;
};

TEST(PathMonitorTest, ReportsInOrderOnTheStartQueueAndKeepsTheLastAsCurrent) {
  auto queue = dispatch::SerialQueue::make("test.pathMonitor");
  FakePathMonitor monitor;
  auto seen = std::make_shared<Seen>();
  monitor.setPathUpdateHandler([seen, queue](const NWPath& path) {
    std::lock_guard lock(seen->mutex);
    seen->paths.push_back(path);
    // Once false it stays false, so a single call off the queue is enough to fail the test.
    seen->onQueue = seen->onQueue && queue->isCurrent();
  });
  monitor.send(makePath(NWPath::Status::satisfied, {{"dropped", Type::wifi, 1}}));
  EXPECT_EQ(monitor.currentPath(), NWPath{});  // nothing before start

  monitor.start(queue);
  // Were this second queue adopted, onQueue would turn false.
  monitor.start(dispatch::SerialQueue::make("test.other"));  // ignored
  EXPECT_TRUE(monitor.started());
  auto first = makePath(NWPath::Status::satisfied, {{"en0", Type::wifi, 2}}, {Type::wifi});
  auto second = makePath(NWPath::Status::unsatisfied, {});
  monitor.send(first);
  monitor.send(second);
  ASSERT_TRUE(monitor.settle());
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->paths, (std::vector<NWPath>{first, second}));
    EXPECT_TRUE(seen->onQueue);
  }
  EXPECT_EQ(monitor.currentPath(), second);

  monitor.cancel();
  EXPECT_TRUE(monitor.ended());
  EXPECT_TRUE(monitor.isCancelled());
  monitor.send(first);
  ASSERT_TRUE(monitor.settle());
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->paths.size(), 2u);
}

TEST(PathMonitorTest, AReportQueuedBeforeCancelDoesNotReachTheHandler) {
  auto queue = dispatch::SerialQueue::make("test.pathMonitor");
  FakePathMonitor monitor;
  std::atomic<int> calls{0};
  monitor.setPathUpdateHandler([&](const NWPath&) { ++calls; });
  monitor.start(queue);
  std::promise<void> release;
  // Blocks the serial queue so that the report has to wait behind it while cancel runs. The time
  // limit keeps a broken test from hanging.
  queue->async([gate = release.get_future().share()] { gate.wait_for(5s); });  // holds the queue
  monitor.send(makePath(NWPath::Status::satisfied, {}));
  monitor.cancel();
  // Must follow cancel, or the report could be handled first.
  release.set_value();
  ASSERT_TRUE(monitor.settle());
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace zyvra::network_kit
