#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace tarvonic::outbound::smux::mux {

// A wake-up that any thread may raise and one task awaits. At most one raise is kept while
// nobody waits, so a raise between a check under the lock and the wait is never lost; a waiter
// rechecks its condition after every wake-up.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& executor)
      : state_(std::make_shared<State>(executor)) {}

  // Posted, not sent from here: a raise may come from a destructor while the runtime is torn
  // down, when its channels must no longer be touched and posted work is dropped unrun.
  void raise() {
    boost::asio::post(state_->executor,
                      [s = state_] { s->channel.try_send(boost::system::error_code{}); });
  }

  // False when the wait was cancelled.
  boost::asio::awaitable<bool> wait() {
    auto keep = state_;
    auto [ec] =
        co_await keep->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : executor(ex), channel(ex, 1) {}
    boost::asio::any_io_executor executor;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarvonic::outbound::smux::mux
