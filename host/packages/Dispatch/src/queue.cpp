/*
 * Closures and work items both end in the enqueue of the concrete queue, either at once or, for a
 * later deadline, through the process-wide scheduler. A thread-local pointer names the queue whose
 * scope is open on this thread, and isCurrent compares against it.
 */
#include "Dispatch/queue.hpp"

#include "scheduler.hpp"

namespace zyvra::dispatch {

namespace {
thread_local const Queue* currentQueue = nullptr;
}

// Keeping the outer pointer lets scopes nest: draining one queue inside a block of another
// restores the outer queue afterwards.
Queue::CurrentScope::CurrentScope(const Queue* queue) : previous_(currentQueue) {
  currentQueue = queue;
}

Queue::CurrentScope::~CurrentScope() { currentQueue = previous_; }

bool Queue::isCurrent() const { return currentQueue == this; }

void Queue::async(std::function<void()> work) { enqueue(std::move(work)); }

void Queue::async(std::shared_ptr<WorkItem> item) {
  enqueue([item = std::move(item)] { item->perform(); });
}

void Queue::asyncAfter(TimePoint deadline, std::function<void()> work) {
  if (deadline <= now()) {
    enqueue(std::move(work));
    return;
  }
  // The scheduler holds the queue weakly: a queue that goes away drops its delayed work.
  std::weak_ptr<Queue> weak = weak_from_this();
  detail::Scheduler::shared().at(deadline, [weak, work = std::move(work)]() mutable {
    if (auto queue = weak.lock()) queue->enqueue(std::move(work));
  });
}

void Queue::asyncAfter(TimePoint deadline, std::shared_ptr<WorkItem> item) {
  asyncAfter(deadline, [item = std::move(item)] { item->perform(); });
}

}  // namespace zyvra::dispatch
