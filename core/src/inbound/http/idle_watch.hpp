#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace tarvonic::inbound::http {

// Bounds each operation of one sequence by a limit of its own, with one timer for the whole
// sequence: an operation only notes when it starts and ends, so a long body costs no timer per
// read.
class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // No operation is to have a limit shorter than `shortest`.
  IdleWatch(boost::asio::any_io_executor ex, Clock::duration shortest)
      : timer_(std::move(ex)), period_(shortest) {}

  // An operation that must end within `limit` starts; `ended` says it has.
  void started(Clock::duration limit) { deadline_ = Clock::now() + limit; }
  void ended() { deadline_ = Clock::time_point::max(); }

  // Runs `work` to its end and gives its result, unless an operation outlasts its limit first:
  // then `work` is cancelled and waited for, and the result is empty with `timed_out` set.
  // Also empty when the whole is cancelled.
  template <class T>
  boost::asio::awaitable<std::optional<T>> run(boost::asio::awaitable<T> work) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = co_await (std::move(work) || watch());
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
  }

  bool timed_out() const { return timed_out_; }

 private:
  boost::asio::awaitable<void> watch() {
    for (;;) {
      const auto now = Clock::now();
      if (deadline_ != Clock::time_point::max() && now >= deadline_) {
        timed_out_ = true;
        co_return;
      }
      // With nothing under way, look again the shortest limit later: an operation that starts
      // meanwhile has its deadline no earlier than that.
      timer_.expires_at(deadline_ == Clock::time_point::max() ? now + period_ : deadline_);
      auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
    }
  }

  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::duration period_;
  bool timed_out_ = false;
};

}  // namespace tarvonic::inbound::http
