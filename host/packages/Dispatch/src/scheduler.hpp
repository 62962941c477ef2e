#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Dispatch/time.hpp"

namespace zyvra::dispatch::detail {

// One thread that runs short callbacks at their deadlines: run-after and timer sources hand
// their work on to a queue from here. Callbacks must not block.
class Scheduler {
 public:
  using Id = std::uint64_t;

  // Process-wide; never destroyed, so late callers at exit find it alive.
  static Scheduler& shared();

  // 0 when the deadline is `kDistantFuture` (the callback never runs and is dropped).
  Id at(TimePoint deadline, std::function<void()> callback);
  // A callback not yet begun will not run; unknown ids are ignored.
  void cancel(Id id);
  bool isOwnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  Scheduler();
  void run();

  using Key = std::pair<TimePoint, Id>;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, std::function<void()>> entries_;
  std::unordered_map<Id, TimePoint> deadlines_;
  Id nextId_ = 1;
  std::thread thread_;
};

}  // namespace zyvra::dispatch::detail
