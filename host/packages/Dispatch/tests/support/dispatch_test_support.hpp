#pragma once

// Bounded waiting for the kit's tests: every wait ends, and a failure says what it waited for.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Dispatch/time.hpp"

namespace zyvra::dispatch::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` has passed; returns `done()`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = now() + limit;
  while (!done()) {
    if (now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Times at which something happened, recorded from any thread.
class Moments {
 public:
  void mark() {
    std::lock_guard lock(mutex_);
    times_.push_back(now());
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  std::vector<TimePoint> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  bool waitForCount(std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    return eventually([&] { return count() >= n; }, limit);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TimePoint> times_;
};

// Milliseconds from `start` to `time`.
inline double msSince(TimePoint start, TimePoint time) {
  return std::chrono::duration<double, std::milli>(time - start).count();
}

}  // namespace zyvra::dispatch::testing
