#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace tarvonic::ffi {

// One instance's runtime: one worker thread per processor, each running an I/O context of its
// own. A connection stays on the worker its listener handed it to, so no completion crosses
// threads on the data path.
class Runtime {
 public:
  // Every worker is started before this returns; when the system refuses one, those already
  // started are stopped again and the system's error is returned.
  static Result<std::unique_ptr<Runtime>> create(unsigned workers);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The first worker's context: the server's own tasks run there.
  boost::asio::io_context& context();
  std::size_t worker_count() const;

  // Stops the workers and waits at most `limit` for them. When they all stopped, the contexts
  // are destroyed here, and with them every task and everything the tasks held (listeners,
  // devices); otherwise the last worker to stop destroys them, and the result is false.
  bool shut_down(std::chrono::milliseconds limit);

 private:
  struct State;
  explicit Runtime(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;
};

}  // namespace tarvonic::ffi
