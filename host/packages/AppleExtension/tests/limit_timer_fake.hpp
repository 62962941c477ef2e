#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "AppleExtension/task.hpp"

namespace zyvra::apple_extension::testing {

// A limit timer the test drives: it records each limit and expires when told.
class LimitTimerFake {
 public:
  LimitTimer timer() {
    return [this](dispatch::Nanoseconds limit, std::function<void()> expire) {
      std::lock_guard lock(mutex_);
      limits_.push_back(limit);
      pending_.push_back(std::move(expire));
    };
  }
  std::vector<dispatch::Nanoseconds> limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
  }
  // Expires every limit recorded so far.
  void expire() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(pending_);
    }
    for (auto& expire : due) expire();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<dispatch::Nanoseconds> limits_;
  std::vector<std::function<void()>> pending_;
};

}  // namespace zyvra::apple_extension::testing
