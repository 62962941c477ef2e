#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace zyvra::locking {

// One value guarded by a lock object that the caller supplies and may share. `sync` works on
// a copy and stores it only when the body returns normally, so a throwing body changes
// nothing.
template <class T, class Lock = std::mutex>
class Protected {
 public:
  Protected(T value, std::shared_ptr<Lock> lock) : data_(std::move(value)), lock_(std::move(lock)) {
    if (!lock_) throw std::invalid_argument("Protected needs a lock object.");
  }
  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;

  T value() const {
    std::lock_guard<Lock> guard(*lock_);
    return data_;
  }
  void setValue(T value) {
    std::lock_guard<Lock> guard(*lock_);
    data_ = std::move(value);
  }

  // Runs `body(T&)` under the lock on a copy; the copy replaces the value on success.
  template <class Body>
  decltype(auto) sync(Body&& body) {
    std::lock_guard<Lock> guard(*lock_);
    T copy = data_;
    if constexpr (std::is_void_v<std::invoke_result_t<Body, T&>>) {
      std::forward<Body>(body)(copy);
      data_ = std::move(copy);
    } else {
      decltype(auto) result = std::forward<Body>(body)(copy);
      data_ = std::move(copy);
      return result;
    }
  }

  const std::shared_ptr<Lock>& lock() const { return lock_; }

 private:
  T data_;
  std::shared_ptr<Lock> lock_;
};

}  // namespace zyvra::locking
