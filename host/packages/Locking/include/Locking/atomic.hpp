#pragma once

#include <pthread.h>

#include <mutex>
#include <utility>

#include "Locking/atomic_lock_error.hpp"

namespace zyvra::locking {

// One value behind an ordinary (non-recursive) pthread mutex, with a non-blocking attempt.
// A pthread mutex, not std::mutex: `tryWith` by the thread that holds it must report the
// mutex as held, which std::mutex leaves undefined.
template <class T>
class Atomic {
 public:
  explicit Atomic(T value) : value_(std::move(value)) { pthread_mutex_init(&mutex_, nullptr); }
  ~Atomic() { pthread_mutex_destroy(&mutex_); }
  Atomic(const Atomic&) = delete;
  Atomic& operator=(const Atomic&) = delete;

  // Runs `body` on a copy of the value under the mutex.
  template <class Body>
  decltype(auto) with(Body&& body) {
    Guard guard(mutex_);
    T copy = value_;
    return std::forward<Body>(body)(copy);
  }

  // As `with`, but throws AtomicLockError without running the body when the mutex is held.
  template <class Body>
  decltype(auto) tryWith(Body&& body) {
    if (pthread_mutex_trylock(&mutex_) != 0) throw AtomicLockError(AtomicLockError::Case::isLocked);
    Guard guard(mutex_, std::adopt_lock);
    T copy = value_;
    return std::forward<Body>(body)(copy);
  }

  // Stores what `body` makes of a copy of the value, and returns it.
  template <class Body>
  T modify(Body&& body) {
    Guard guard(mutex_);
    T copy = value_;
    value_ = std::forward<Body>(body)(copy);
    return value_;
  }

  // Stores `value` and returns the one it replaced.
  T swap(T value) {
    Guard guard(mutex_);
    T previous = value_;
    value_ = std::move(value);
    return previous;
  }

 private:
  // Unlocks also when a body throws, so a failed body never leaves the mutex held.
  class Guard {
   public:
    explicit Guard(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    Guard(pthread_mutex_t& mutex, std::adopt_lock_t) : mutex_(mutex) {}
    ~Guard() { pthread_mutex_unlock(&mutex_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    pthread_mutex_t& mutex_;
  };

  pthread_mutex_t mutex_;
  T value_;
};

}  // namespace zyvra::locking
