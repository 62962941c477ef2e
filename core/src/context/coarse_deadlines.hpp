#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace tarvonic {

// Deadlines of many connections on one timer per runtime context, for limits of seconds that
// are nearly always called off in time (a handshake's, for one): adding or calling one off
// reprograms no system timer unless it is the earliest, and one that passes fires at most
// kGrain late. Thread-safe: a context may run on several threads.
class CoarseDeadlines final : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  static constexpr auto kGrain = std::chrono::milliseconds(100);

  static boost::asio::execution_context::id id;

  explicit CoarseDeadlines(boost::asio::io_context& context);

  // The deadlines of the io_context `ex` runs on; none for another kind of context.
  static CoarseDeadlines* of(const boost::asio::any_io_executor& ex);

  // Runs `fire` once, on one of the context's threads, when `at` has passed, unless `cancel`
  // comes first. `fire` must not call back into this.
  Key add(Clock::time_point at, std::function<void()> fire);
  // Calls a deadline off; one that has fired or is firing is left alone.
  void cancel(const Key& key);

  std::size_t pending() const;

 private:
  void shutdown() override;
  // With the lock held: the timer set for the earliest deadline, if it is not already as early.
  void arm_locked(Clock::time_point at);
  void on_timer(const boost::system::error_code& ec);

  mutable std::mutex mutex_;
  boost::asio::steady_timer timer_;
  Clock::time_point armed_at_ = Clock::time_point::max();
  std::map<Key, std::function<void()>> entries_;
  std::uint64_t next_ = 0;
  bool stopped_ = false;
};

}  // namespace tarvonic
