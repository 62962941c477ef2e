/*
 * Holds the state common to path monitors and delivers paths to the handler on the caller's queue.
 * start calls begin, cancel calls end, and report passes each path to the queue. The state sits in
 * Shared under one mutex, which is released before begin, end or the handler runs.
 */
#include "NetworkKit/path_monitor.hpp"

#include <mutex>
#include <utility>

#include "NetworkKit/netlink_path_monitor.hpp"

namespace zyvra::network_kit {

// What queued reports reach: it outlives a monitor that goes while they wait.
struct PathMonitor::Shared {
  mutable std::mutex mutex;
  UpdateHandler handler;
  std::shared_ptr<dispatch::Queue> queue;
  NWPath current;
  bool started = false;
  bool cancelled = false;
};

PathMonitor::PathMonitor() : shared_(std::make_shared<Shared>()) {}

PathMonitor::~PathMonitor() = default;

void PathMonitor::setPathUpdateHandler(UpdateHandler handler) {
  UpdateHandler dropped;  // an earlier handler's captures die outside the lock
  std::lock_guard lock(shared_->mutex);
  dropped = std::exchange(shared_->handler, std::move(handler));
}

void PathMonitor::start(std::shared_ptr<dispatch::Queue> queue) {
  {
    std::lock_guard lock(shared_->mutex);
    // Only the first start with a queue counts, and none after cancel. A null queue changes
    // nothing, so a later start can still succeed.
    if (shared_->started || shared_->cancelled || !queue) return;
    shared_->started = true;
    shared_->queue = std::move(queue);
  }
  begin();
}

void PathMonitor::cancel() {
  bool wasRunning = false;
  UpdateHandler dropped;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->cancelled) return;
    shared_->cancelled = true;
    wasRunning = shared_->started;
    dropped = std::move(shared_->handler);
  }
  // Called without the lock: end may join a thread that is inside report and waiting for this
  // mutex, which would deadlock.
  if (wasRunning) end();
}

bool PathMonitor::isCancelled() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->cancelled;
}

NWPath PathMonitor::currentPath() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->current;
}

void PathMonitor::report(NWPath path) {
  std::shared_ptr<dispatch::Queue> queue;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->cancelled) return;
    queue = shared_->queue;
  }
  if (!queue) return;
  // Captures the shared state and not the monitor, which may be gone when the block runs.
  queue->async([shared = shared_, path = std::move(path)]() mutable {
    UpdateHandler handler;
    {
      std::lock_guard lock(shared->mutex);
      // Asked again because cancel may have come while the block was queued.
      if (shared->cancelled) return;
      shared->current = path;
      // Copied so that it runs unlocked and may itself call currentPath or setPathUpdateHandler.
      handler = shared->handler;
    }
    if (handler) handler(path);
  });
}

std::shared_ptr<dispatch::Queue> PathMonitor::queue() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue;
}

std::shared_ptr<PathMonitor> makeSystemPathMonitor() {
  return std::make_shared<NetlinkPathMonitor>();
}

}  // namespace zyvra::network_kit
