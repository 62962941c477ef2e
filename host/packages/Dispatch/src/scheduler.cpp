/*
 * Callbacks wait in a map ordered by deadline and then id, and one thread sleeps until the first
 * is due. A second map from id to deadline lets cancel rebuild the key of an entry. One mutex
 * guards both maps, which must gain and lose entries together.
 */
#include "scheduler.hpp"

#include <pthread.h>

namespace zyvra::dispatch::detail {

Scheduler& Scheduler::shared() {
  static Scheduler* scheduler = new Scheduler();
  return *scheduler;
}

Scheduler::Scheduler() {
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "dispatch.after");
}

Scheduler::Id Scheduler::at(TimePoint deadline, std::function<void()> callback) {
  if (deadline == kDistantFuture) return 0;
  Id id = 0;
  bool earliest = false;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    auto it = entries_.emplace(Key{deadline, id}, std::move(callback)).first;
    deadlines_.emplace(id, deadline);
    // Only a new first entry shortens the sleep, so later deadlines need no wake-up.
    earliest = it == entries_.begin();
  }
  if (earliest) changed_.notify_one();
  return id;
}

void Scheduler::cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto found = deadlines_.find(id);
  if (found == deadlines_.end()) return;
  auto entry = entries_.find(Key{found->second, id});
  dropped = std::move(entry->second);
  entries_.erase(entry);
  deadlines_.erase(found);
}

void Scheduler::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    // A copy: the wait reads its deadline again on waking, when a cancel may have erased the
    // entry.
    if (const TimePoint deadline = first->first.first; deadline > now()) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    auto callback = std::move(first->second);
    deadlines_.erase(first->first.second);
    entries_.erase(first);
    // Unlocked so that the callback can call at or cancel, which take the same mutex.
    lock.unlock();
    callback();
    callback = nullptr;
    lock.lock();
  }
}

}  // namespace zyvra::dispatch::detail
