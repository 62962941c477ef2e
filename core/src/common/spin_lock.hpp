#pragma once

#include <atomic>
#include <thread>

namespace tarvonic::common {

// A lock for a few steps that never wait: one byte, taken by spinning; a holder that was
// preempted gets the processor back after a short spin.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; flag_.test_and_set(std::memory_order_acquire);) {
      // Read, not write, until it looks free.
      while (flag_.test(std::memory_order_relaxed)) {
        if (++spins >= 64) {
          std::this_thread::yield();
        } else {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
      }
    }
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_;
};

}  // namespace tarvonic::common
