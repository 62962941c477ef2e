#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "common/error.hpp"

namespace tarvonic::dispatcher {

inline constexpr std::string_view kLockWaitCancelled = "lock wait cancelled";

// A reader-writer lock whose waits suspend the coroutine, never the thread. Waiters are served in
// arrival order and a waiting writer holds back readers that come after it, so a writer is never
// starved by a stream of new readers. The lock must outlive every guard and every waiter.
class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), write_(other.write_) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases early; a second call does nothing.
    void unlock();
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    Guard(AsyncRwLock* lock, bool write) : lock_(lock), write_(write) {}
    AsyncRwLock* lock_ = nullptr;
    bool write_ = false;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared access. Fails only when the waiting coroutine is cancelled ("lock wait cancelled").
  boost::asio::awaitable<Result<Guard>> read();
  // Exclusive access; same failure.
  boost::asio::awaitable<Result<Guard>> write();

  // Without waiting: a guard that owns the lock, or an empty one.
  Guard try_read();
  Guard try_write();

  std::size_t readers() const;
  bool writer_active() const;

 private:
  struct Waiter;

  boost::asio::awaitable<Result<Guard>> acquire(bool write);
  bool can_take(bool write) const;  // with mutex_ held and no one queued ahead
  void take(bool write);            // with mutex_ held
  void release(bool write);
  void grant_waiting();  // with mutex_ held

  mutable std::mutex mutex_;  // guards the fields below for a few instructions, never a wait
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// A value behind an AsyncRwLock: readers get const access, the writer may replace it.
template <class T>
class AsyncRwLocked {
 public:
  class ReadRef {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class AsyncRwLocked;
    ReadRef(AsyncRwLock::Guard guard, const T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::Guard guard_;
    const T* value_;
  };
  class WriteRef {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class AsyncRwLocked;
    WriteRef(AsyncRwLock::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::Guard guard_;
    T* value_;
  };

  explicit AsyncRwLocked(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<Result<ReadRef>> read() {
    auto guard = co_await lock_.read();
    if (!guard) co_return std::unexpected(guard.error());
    co_return ReadRef(std::move(*guard), &value_);
  }
  boost::asio::awaitable<Result<WriteRef>> write() {
    auto guard = co_await lock_.write();
    if (!guard) co_return std::unexpected(guard.error());
    co_return WriteRef(std::move(*guard), &value_);
  }

  // A copy of the value taken under the read lock, which is released before returning.
  boost::asio::awaitable<Result<T>> load() {
    auto ref = co_await read();
    if (!ref) co_return std::unexpected(ref.error());
    co_return T(**ref);
  }

  AsyncRwLock& lock() { return lock_; }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace tarvonic::dispatcher
