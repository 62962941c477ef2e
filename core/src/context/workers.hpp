#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace tarvonic {

class MemoryTrim;

// The single-threaded I/O contexts of one runtime, one per worker thread. A connection is handed
// to one of them when it is accepted, so its sockets, timers and relay all complete on one
// thread and need no strand.
class WorkerRing {
 public:
  explicit WorkerRing(std::vector<boost::asio::any_io_executor> workers)
      : workers_(std::move(workers)) {}

  // The worker after the one handed out last.
  boost::asio::any_io_executor next() {
    auto i = next_.fetch_add(1, std::memory_order_relaxed);
    return workers_[i % workers_.size()];
  }
  const std::vector<boost::asio::any_io_executor>& all() const { return workers_; }

  // Makes `ring` known to every one of its workers' contexts.
  static void install(const std::shared_ptr<WorkerRing>& ring);

 private:
  std::vector<boost::asio::any_io_executor> workers_;
  std::atomic<std::size_t> next_{0};
};

// The contexts of one ring, each to be run by one thread, owned together. They keep running
// while they have nothing to do, until `stop`. Tasks of one worker may hold sockets of another
// (a connection and a shared session), so every context's tasks are destroyed before any
// context is.
class WorkerContexts {
 public:
  explicit WorkerContexts(unsigned count);
  ~WorkerContexts();
  WorkerContexts(const WorkerContexts&) = delete;
  WorkerContexts& operator=(const WorkerContexts&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& operator[](std::size_t i);
  void stop();

 private:
  class Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  // On the first worker; gone before the contexts are.
  std::unique_ptr<MemoryTrim> trim_;
};

// Where a connection accepted on `ex` is to run: the next worker of `ex`'s runtime, or `ex`
// itself when it belongs to no worker ring (a test's own context).
boost::asio::any_io_executor next_worker(const boost::asio::any_io_executor& ex);

// Whether `ex` runs on a worker of a ring, and so on one thread only.
bool on_worker(const boost::asio::any_io_executor& ex);

// An executor that runs one task at a time: `ex` itself on a worker, whose one thread already
// does, else a strand of it.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex);

// Every worker of `ex`'s runtime, or just `ex`.
std::vector<boost::asio::any_io_executor> all_workers(const boost::asio::any_io_executor& ex);

}  // namespace tarvonic
