#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <thread>
#include <vector>

#include "context/workers.hpp"

namespace tarvonic::testing {

// Worker contexts of one thread each, as the command's runtime has them, each run by a thread
// of its own until the end of the test.
class WorkerThreads {
 public:
  explicit WorkerThreads(unsigned count) : contexts_(count) {
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      threads_.emplace_back([this, i] { contexts_[i].run(); });
    }
  }
  ~WorkerThreads() {
    contexts_.stop();
    for (auto& t : threads_) t.join();
  }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  boost::asio::io_context& operator[](std::size_t i) { return contexts_[i]; }

 private:
  WorkerContexts contexts_;
  std::vector<std::thread> threads_;
};

}  // namespace tarvonic::testing
