#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace tarvonic::ffi {

// One instance's runtime: an I/O context run by its own worker threads.
class Runtime {
 public:
  // Every worker is started before this returns; when the system refuses one, those already
  // started are stopped again and the system's error is returned.
  static Result<std::unique_ptr<Runtime>> create(unsigned workers);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::io_context& context();

  // Stops the workers and waits at most `limit` for them. When they all stopped, the context is
  // destroyed here, and with it every task and everything the tasks held (listeners, devices);
  // otherwise the last worker to stop destroys it, and the result is false.
  bool shut_down(std::chrono::milliseconds limit);

 private:
  struct State;
  explicit Runtime(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;
};

}  // namespace tarvonic::ffi
