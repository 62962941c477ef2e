#pragma once

#include <concepts>
#include <mutex>
#include <type_traits>
#include <utility>

namespace zyvra::locking {

// One value behind a lock of its own. Every operation takes the lock for its whole run on
// the caller's thread; the lock is not recursive, so a body must not use the same container.
// `value()` then `setValue()` are two critical sections: change in one step with `write`.
template <class T>
class Locked {
 public:
  explicit Locked(T wrappedValue) : value_(std::move(wrappedValue)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T value() const {
    std::lock_guard guard(mutex_);
    return value_;
  }
  void setValue(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }

  // Runs `body` on a copy of the value.
  template <class Body>
  decltype(auto) read(Body&& body) const {
    std::lock_guard guard(mutex_);
    T copy = value_;
    return std::forward<Body>(body)(copy);
  }

  // Runs `body` on the stored value itself: what it changed before a throw stays changed.
  template <class Body>
  decltype(auto) write(Body&& body) {
    std::lock_guard guard(mutex_);
    return std::forward<Body>(body)(value_);
  }

  // One member of the stored value, read or set under the lock.
  template <class M, class C>
  requires std::same_as<C, T> && std::is_member_object_pointer_v<M C::*> M get(M C::*member)
  const {
    std::lock_guard guard(mutex_);
    return value_.*member;
  }
  template <class M, class C>
  requires std::same_as<C, T> && std::is_member_object_pointer_v<M C::*>
  void set(M C::*member, M value) {
    std::lock_guard guard(mutex_);
    value_.*member = std::move(value);
  }
  // A read-only member (a const getter), read from a copy so the stored value is untouched.
  template <class R, class C>
  requires std::same_as<C, T> R get(R (C::*getter)() const)
  const {
    return read([getter](const T& copy) { return (copy.*getter)(); });
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace zyvra::locking
