#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tarvonic::hub {

// The long-running server tasks of one instance. Each runs on a strand of its own so that it can
// be cancelled from any thread. Ends are kept until taken, so a watcher that was woken for
// something else at the same moment loses none.
class TaskSet : public std::enable_shared_from_this<TaskSet> {
 public:
  static std::shared_ptr<TaskSet> create(boost::asio::any_io_executor executor);

  // Starts `body` and appends it; returns its index in start order.
  std::size_t spawn(std::string name, std::function<boost::asio::awaitable<Result<void>>()> body);

  using Ended = std::pair<std::size_t, Result<void>>;

  // The index and result of an ended task not yet taken, the first in start order; waits for one.
  boost::asio::awaitable<Ended> wait_any();
  // Without waiting: an ended task not yet taken, the first in start order.
  std::optional<Ended> take_ended();
  // Returns once an end is there to take (or at times without one); takes nothing, so it may be
  // cancelled at any moment without loss.
  boost::asio::awaitable<void> wait_ended();

  // Cancels every task that is still running.
  void cancel_all();
  // Waits until every task has ended, at most `limit`; true when they all did.
  boost::asio::awaitable<bool> wait_all_ended(std::chrono::milliseconds limit);

  std::size_t size() const;
  std::vector<std::string> names() const;

 private:
  // Rings when a task ends; holds one ring, and the ends themselves sit in ended_.
  using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Task {
    std::string name;
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<boost::asio::cancellation_signal> cancel;
  };

  explicit TaskSet(boost::asio::any_io_executor executor);

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<Task> tasks_;
  std::map<std::size_t, Result<void>> ended_;
  std::size_t finished_ = 0;  // ends so far, taken or not
  Doorbell doorbell_;
};

}  // namespace tarvonic::hub
