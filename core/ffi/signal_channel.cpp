/*
 * Signals travel in a queue guarded by a mutex, and a one-place doorbell channel wakes the
 * coroutine that reads them. Senders block on a condition variable, so they need no I/O thread;
 * the reader checks the queue, then waits on the doorbell.
 */
#include "ffi/signal_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvonic::ffi {

SignalChannel::SignalChannel(boost::asio::any_io_executor executor, std::size_t capacity)
    : capacity_(capacity) {
  doorbell_.emplace(executor, 1);
}

bool SignalChannel::send_blocking(ServerSignal signal) {
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return receiver_closed_ || queue_.size() < capacity_; });
    if (receiver_closed_) return false;
    queue_.push_back(signal);
    // A full doorbell refuses this ring harmlessly: the one already waiting wakes the reader,
    // which looks at the queue itself.
    doorbell_->try_send(boost::system::error_code{});
  }
  return true;
}

void SignalChannel::release_sender() {
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
  // After close the doorbell no longer exists, so it must not be touched.
  if (!receiver_closed_) doorbell_->try_send(boost::system::error_code{});
}

boost::asio::awaitable<std::optional<ServerSignal>> SignalChannel::receive() {
  while (true) {
    auto polled = poll();
    if (polled.signal) co_return polled.signal;
    if (polled.closed) co_return std::nullopt;
    co_await wait();
  }
}

SignalChannel::Polled SignalChannel::poll() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    ServerSignal s = queue_.front();
    queue_.pop_front();
    room_.notify_one();
    return {s, false};
  }
  return {std::nullopt, sender_gone_ || receiver_closed_};
}

boost::asio::awaitable<void> SignalChannel::wait() {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() || sender_gone_ || receiver_closed_) co_return;
  }
  // A ring between the check and this line is kept in the channel, so no wake-up is lost.
  co_await doorbell_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

void SignalChannel::close() {
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    queue_.clear();
    doorbell_.reset();
  }
  room_.notify_all();
}

}  // namespace tarvonic::ffi
