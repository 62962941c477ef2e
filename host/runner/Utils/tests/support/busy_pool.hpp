#pragma once

#include <Dispatch/global_queue.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace zyvra::testing {

// Holds every thread of the global pool with work of its own until release() or the end of the
// scope (at most 30 s), as a machine busy with other tasks would.
class BusyPool {
 public:
  BusyPool() : freed_(release_.get_future().share()) {
    const std::size_t size = dispatch::globalPoolSize();
    for (std::size_t i = 0; i < size; ++i) {
      dispatch::globalQueue()->async([freed = freed_, held = held_] {
        ++*held;
        freed.wait_for(std::chrono::seconds(30));
      });
    }
    for (int i = 0; i < 2000 && *held_ < size; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    full_ = *held_ == size;
  }
  ~BusyPool() { release(); }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;

  // True once every pool thread was taken.
  bool full() const { return full_; }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> freed_;
  std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
  bool full_ = false;
  bool released_ = false;
};

}  // namespace zyvra::testing
