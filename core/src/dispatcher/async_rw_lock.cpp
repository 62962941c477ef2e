/*
 * Grants shared and exclusive access to coroutines in first-come order. The state is a reader
 * count, a writer flag and the queue of waiters, all covered by mutex_. An acquisition takes the
 * lock at once or queues a waiter and suspends. A release and a cancelled wait both end in
 * grant_waiting, which books the lock for the waiters at the front before it wakes them, so no
 * newcomer can slip in between.
 */
#include "dispatcher/async_rw_lock.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvonic::dispatcher {

namespace asio = boost::asio;

// One suspended acquisition. The grant goes through a channel with room for one message, so a
// grant that comes before the waiter starts to wait is not lost.
struct AsyncRwLock::Waiter {
  Waiter(asio::any_io_executor ex, bool w) : write(w), wake(std::move(ex), 1) {}
  bool write;
  bool granted = false;  // under mutex_
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // What this guard held goes back first; overwriting lock_ without that would leave the old
    // lock taken for good.
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
    write_ = other.write_;
  }
  return *this;
}

void AsyncRwLock::Guard::unlock() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release(write_);
}

asio::awaitable<Result<AsyncRwLock::Guard>> AsyncRwLock::read() { return acquire(false); }
asio::awaitable<Result<AsyncRwLock::Guard>> AsyncRwLock::write() { return acquire(true); }

AsyncRwLock::Guard AsyncRwLock::try_read() {
  std::lock_guard lock(mutex_);
  // A free lock is not enough: with anyone queued, a newcomer would overtake a waiting writer.
  if (!queue_.empty() || !can_take(false)) return Guard();
  take(false);
  return Guard(this, false);
}

AsyncRwLock::Guard AsyncRwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || !can_take(true)) return Guard();
  take(true);
  return Guard(this, true);
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool AsyncRwLock::writer_active() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

asio::awaitable<Result<AsyncRwLock::Guard>> AsyncRwLock::acquire(bool write) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && can_take(write)) {
      take(write);
      co_return Guard(this, write);
    }
    waiter = std::make_shared<Waiter>(ex, write);
    queue_.push_back(waiter);
  }
  (void)co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  // The flag decides, not the result of the receive: a granted waiter is already counted in
  // readers_ or writer_, and its guard is what gives that back, even if a cancellation came as
  // well.
  if (waiter->granted) co_return Guard(this, write);
  // Cancelled before the grant: leave the queue, which may let those behind us in.
  queue_.erase(std::remove(queue_.begin(), queue_.end(), waiter), queue_.end());
  grant_waiting();
  co_return fail(ErrorKind::Interrupted, std::string(kLockWaitCancelled));
}

bool AsyncRwLock::can_take(bool write) const {
  return write ? (!writer_ && readers_ == 0) : !writer_;
}

void AsyncRwLock::take(bool write) {
  if (write) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

void AsyncRwLock::release(bool write) {
  std::lock_guard lock(mutex_);
  if (write) {
    writer_ = false;
  } else {
    --readers_;
  }
  grant_waiting();
}

void AsyncRwLock::grant_waiting() {
  // With R, R, W, R queued on a free lock, both first readers are granted, readers_ becomes 2 and
  // W stops the loop; the last R stays behind W.
  while (!queue_.empty()) {
    auto waiter = queue_.front();
    if (!can_take(waiter->write)) break;
    take(waiter->write);
    waiter->granted = true;
    queue_.pop_front();
    waiter->wake.try_send(boost::system::error_code{});
    if (waiter->write) break;
  }
}

}  // namespace tarvonic::dispatcher
