#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tarvonic::hub {

// The long-running server tasks of one instance. Each runs on a strand of its own so that it can
// be cancelled from any thread; the first task to end is reported through wait_any.
class TaskSet : public std::enable_shared_from_this<TaskSet> {
 public:
  static std::shared_ptr<TaskSet> create(boost::asio::any_io_executor executor);

  // Starts `body` and appends it; returns its index in start order.
  std::size_t spawn(std::string name, std::function<boost::asio::awaitable<Result<void>>()> body);

  // The index and result of the first task that ends after this call began waiting (or
  // before, if one already ended and was not yet reported).
  boost::asio::awaitable<std::pair<std::size_t, Result<void>>> wait_any();

  // Cancels every task that is still running.
  void cancel_all();

  std::size_t size() const;
  std::vector<std::string> names() const;

 private:
  using DoneChannel = boost::asio::experimental::concurrent_channel<void(
      boost::system::error_code, std::size_t, Result<void>)>;
  struct Task {
    std::string name;
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<boost::asio::cancellation_signal> cancel;
  };

  explicit TaskSet(boost::asio::any_io_executor executor);

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<Task> tasks_;
  DoneChannel done_;
};

}  // namespace tarvonic::hub
