#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvonic::proxy::smux::mux {

// A wake-up that any thread may raise and one task awaits. At most one raise is kept while
// nobody waits, so a raise between a check under the lock and the wait is never lost; a waiter
// rechecks its condition after every wake-up.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  void raise() { channel_.try_send(boost::system::error_code{}); }

  // False when the wait was cancelled.
  boost::asio::awaitable<bool> wait() {
    auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace tarvonic::proxy::smux::mux
