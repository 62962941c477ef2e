#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvonic::inbound::tun {

// Rings once for any number of events before the waiter looks; a ring with nobody waiting is
// kept, so a waiter that arrives late returns at once.
using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// An unbounded queue of IP packets from any number of threads to one asynchronous consumer,
// which waits on the doorbell when the queue is empty. Pushing never blocks.
class PacketQueue {
 public:
  explicit PacketQueue(boost::asio::any_io_executor executor) : bell_(executor, 1) {}

  // False when the queue is closed; the packet is dropped then. The consumer drains the queue
  // before it waits, so only the packet that finds it empty rings: a burst costs one ring.
  bool push(std::vector<std::uint8_t> packet) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      was_empty = packets_.empty();
      packets_.push_back(std::move(packet));
    }
    if (was_empty) bell_.try_send(boost::system::error_code{});
    return true;
  }

  std::optional<std::vector<std::uint8_t>> try_pop() {
    std::lock_guard lock(mutex_);
    if (packets_.empty()) return std::nullopt;
    auto p = std::move(packets_.front());
    packets_.pop_front();
    return p;
  }

  // Up to `max` packets, oldest first, appended to `out` under one lock; returns how many.
  std::size_t pop_some(std::vector<std::vector<std::uint8_t>>& out, std::size_t max) {
    std::lock_guard lock(mutex_);
    std::size_t n = std::min(max, packets_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(packets_.front()));
      packets_.pop_front();
    }
    return n;
  }

  // Packets already queued stay readable; nothing more is taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    bell_.try_send(boost::system::error_code{});
  }

  bool closed_and_empty() const {
    std::lock_guard lock(mutex_);
    return closed_ && packets_.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
  }

  Doorbell& doorbell() { return bell_; }

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> packets_;
  bool closed_ = false;
  Doorbell bell_;
};

}  // namespace tarvonic::inbound::tun
