#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvonic::ffi {

enum class ServerSignal : std::uint8_t { Shutdown = 1, Reload = 2 };

// Bounded queue from the host's threads (blocking send) to the instance's run (async receive).
// A blocking sender never depends on the runtime to make progress, so a run that has closed its
// end always releases it.
class SignalChannel {
 public:
  SignalChannel(boost::asio::any_io_executor executor, std::size_t capacity);

  // Waits while full; false once the receiving end is closed.
  bool send_blocking(ServerSignal signal);
  // The sending end is gone: the receiver reports closed once the queue is empty.
  void release_sender();

  // The next signal, or nothing once the sending end is gone and the queue is empty.
  boost::asio::awaitable<std::optional<ServerSignal>> receive();

  // Without waiting: a signal, the channel's end, or neither.
  struct Polled {
    std::optional<ServerSignal> signal;
    bool closed = false;
  };
  Polled poll();
  // Returns once poll may have something (or at times without); takes nothing, so it may be
  // cancelled at any moment without loss.
  boost::asio::awaitable<void> wait();

  // Closes the receiving end; queued values are discarded and senders fail. Also lets go of the
  // runtime's I/O object, so the channel may outlive the runtime. Only the receiving side calls
  // it, never while it waits.
  void close();

 private:
  using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<ServerSignal> queue_;
  std::size_t capacity_;
  bool receiver_closed_ = false;
  bool sender_gone_ = false;
  std::optional<Doorbell> doorbell_;  // rung under mutex_; reset by close()
};

// The only sending end of an instance's channel; releasing it closes the channel for the run.
class SignalSender {
 public:
  explicit SignalSender(std::shared_ptr<SignalChannel> channel) : channel_(std::move(channel)) {}
  SignalSender(const SignalSender&) = delete;
  SignalSender& operator=(const SignalSender&) = delete;
  ~SignalSender() {
    if (channel_) channel_->release_sender();
  }
  bool send(ServerSignal signal) { return channel_->send_blocking(signal); }
  const std::shared_ptr<SignalChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<SignalChannel> channel_;
};

}  // namespace tarvonic::ffi
