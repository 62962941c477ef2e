/*
 * Spaces out the runs of a callback by scheduling each call as a work item and cancelling the one
 * before. call() works out the job's time under the mutex and hands it to the queue; the job, when
 * it runs, records lastExecutionTime, from which the next window is counted, and clears
 * waitingForPerform. Callers and the queue's threads share this state through Shared.
 */
#include "RepeatTimer/throttler.hpp"

#include <Dispatch/global_queue.hpp>
#include <Dispatch/work_item.hpp>
#include <mutex>

namespace zyvra::repeat_timer {

// Reached weakly by the scheduled work, which finds it gone once the throttler is.
struct Throttler::Shared {
  mutable std::mutex mutex;
  bool immediateFire = false;
  Mode mode = Mode::deferred;
  std::function<void()> callback;
  // An empty item, so that the first call has something to cancel.
  std::shared_ptr<dispatch::WorkItem> callbackJob = dispatch::WorkItem::make([] {});
  std::optional<dispatch::TimePoint> previousScheduled;
  std::optional<dispatch::TimePoint> lastExecutionTime;
  bool waitingForPerform = false;
  DispatchTimeInterval throttle = DispatchTimeInterval::never();
};

Throttler::Throttler(Interval time, std::shared_ptr<dispatch::Queue> queue, Mode mode,
                     bool immediateFire, std::function<void()> callback)
    : queue_(queue ? std::move(queue) : dispatch::globalQueue(dispatch::QoSClass::background)),
      shared_(std::make_shared<Shared>()) {
  shared_->immediateFire = immediateFire;
  shared_->mode = mode;
  shared_->callback = std::move(callback);
  shared_->throttle = time.dispatchInterval();
}

void Throttler::call() {
  std::weak_ptr<Shared> weak = shared_;
  auto job = dispatch::WorkItem::make([weak] {
    std::function<void()> callback;
    if (auto shared = weak.lock()) {
      std::lock_guard lock(shared->mutex);
      shared->lastExecutionTime = dispatch::now();
      shared->waitingForPerform = false;
      callback = shared->callback;
    }
    // Runs with the mutex released, so the callback may use the throttler itself, even call().
    if (callback) callback();
  });
  dispatch::TimePoint evaluated;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->callbackJob->cancel();
    shared_->callbackJob = job;
    // Evaluated before waitingForPerform is set, so the flag still tells of an earlier call and
    // not of this one.
    auto [now, when] = evaluateDispatchTime(*shared_);
    evaluated = when;
    shared_->previousScheduled = now;
    shared_->waitingForPerform = true;
  }
  queue_->asyncAfter(evaluated, job);
}

std::pair<dispatch::TimePoint, dispatch::TimePoint> Throttler::evaluateDispatchTime(
    const Shared& shared) {
  auto now = dispatch::now();
  const auto& window = shared.throttle;
  // With a window of 100 ms and a run at 0, calls at 30 and 70 both aim at 100, and the second
  // cancels the first: one run.
  if (shared.lastExecutionTime && now < *shared.lastExecutionTime + window) {
    return {now, *shared.lastExecutionTime + window};
  }
  // Calls at 150 and 200 after that run at 0 aim at 250 and 300, so a burst keeps moving the run.
  // Only a call with none waiting can fire at once.
  if (shared.mode == Mode::deferred) {
    return {now, !shared.waitingForPerform && shared.immediateFire ? now : now + window};
  }
  // previousScheduled holds the time of the earlier call, normally not after now, so this call
  // takes its place and runs at once.
  if (shared.waitingForPerform) {
    bool later = shared.previousScheduled && *shared.previousScheduled > now;
    return {now, later ? *shared.previousScheduled : now};
  }
  return {now, shared.immediateFire ? now : now + window};
}

bool Throttler::immediateFire() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->immediateFire;
}

void Throttler::setImmediateFire(bool immediateFire) {
  std::lock_guard lock(shared_->mutex);
  shared_->immediateFire = immediateFire;
}

Throttler::Mode Throttler::mode() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->mode;
}

void Throttler::setMode(Mode mode) {
  std::lock_guard lock(shared_->mutex);
  shared_->mode = mode;
}

DispatchTimeInterval Throttler::throttle() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->throttle;
}

// A job already on the queue keeps its time; the new window counts from the next call.
void Throttler::setThrottle(DispatchTimeInterval throttle) {
  std::lock_guard lock(shared_->mutex);
  shared_->throttle = throttle;
}

}  // namespace zyvra::repeat_timer
