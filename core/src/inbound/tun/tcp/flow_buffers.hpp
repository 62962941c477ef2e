#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/spin_lock.hpp"
#include "inbound/tun/packet_queue.hpp"

namespace tarvonic::inbound::tun::tcp {

inline constexpr std::string_view kStackTarget = "tarvonic::proxy::tun::tcp::unix";

// Where one direction of a flow stands. The stream moves a half from Open to ShutdownRequested;
// everything after that belongs to the stack thread.
enum class HalfState : std::uint8_t { Open = 0, ShutdownRequested = 1, Closing = 2, Closed = 3 };

// A byte ring of fixed capacity. Its storage grows as bytes arrive, so a flow that carries
// little costs little.
class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return len_; }
  std::size_t free() const { return capacity_ - len_; }
  bool empty() const { return len_ == 0; }
  bool full() const { return len_ == capacity_; }
  // Bytes of storage held now.
  std::size_t allocated() const { return storage_.size(); }

  // Oldest bytes first, in at most two pieces; returns how many were copied.
  std::size_t read(std::span<std::uint8_t> out);
  // As many bytes as fit; returns how many were taken.
  std::size_t write(std::span<const std::uint8_t> in);

  // The oldest bytes that lie in one piece, and their removal.
  std::span<const std::uint8_t> readable() const;
  void consume(std::size_t n);

 private:
  // Room for `needed` bytes in all, up to the capacity; the bytes held keep their order.
  void reserve(std::size_t needed);

  std::size_t capacity_;
  std::vector<std::uint8_t> storage_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

using common::SpinLock;

// The slot of the task that waits on one side of a flow. Arming and taking happen under the
// flow's lock; ringing happens after it is released.
class WakeSlot {
 public:
  explicit WakeSlot(boost::asio::any_io_executor executor) : bell_(executor, 1) {}

  void arm() { armed_ = true; }
  // Whether a waiter was registered; it is no longer after this call.
  bool take() { return std::exchange(armed_, false); }
  Doorbell& bell() { return bell_; }
  void ring() { bell_.try_send(boost::system::error_code{}); }

 private:
  bool armed_ = false;
  Doorbell bell_;
};

// The bytes and states of one flow, shared by its stream and the stack thread; every field is
// read and written under `lock`.
struct FlowBuffers {
  FlowBuffers(boost::asio::any_io_executor executor, std::size_t send_capacity,
              std::size_t recv_capacity)
      : send(send_capacity), recv(recv_capacity), send_waker(executor), recv_waker(executor) {}

  SpinLock lock;
  ByteRing send;  // written to the stream, not yet taken by the stack
  ByteRing recv;  // received by the stack, not yet read from the stream
  WakeSlot send_waker;
  WakeSlot recv_waker;
  HalfState recv_half = HalfState::Open;
  HalfState send_half = HalfState::Open;
};

// Wakes the stack thread with token semantics: a wake while the thread is busy makes its next
// sleep return at once; several wakes before a sleep count as one.
class StackWaker {
 public:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      token_ = true;
    }
    cv_.notify_one();
  }

  // Until woken, or at most `limit` when one is given.
  void sleep(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex_);
    if (limit) {
      cv_.wait_for(lock, *limit, [&] { return token_; });
    } else {
      cv_.wait(lock, [&] { return token_; });
    }
    token_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool token_ = false;
};

}  // namespace tarvonic::inbound::tun::tcp
