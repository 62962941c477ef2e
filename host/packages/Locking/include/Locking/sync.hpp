#pragma once

// Lock containers of the host packages. Link the `Locking` target and include
// <Locking/locked.hpp>, <Locking/protected.hpp>, <Locking/atomic.hpp> or this header.

#include <mutex>
#include <type_traits>
#include <utility>

namespace zyvra::locking {

// Runs `body` while holding `lock` (anything with lock() and unlock()); the lock is released
// before the body's result or exception reaches the caller.
template <class Lock, class Body>
decltype(auto) sync(Lock& lock, Body&& body) {
  std::lock_guard<Lock> guard(lock);
  return std::forward<Body>(body)();
}

}  // namespace zyvra::locking
