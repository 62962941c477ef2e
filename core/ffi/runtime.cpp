/*
 * Starts one thread per I/O context and stops them within a time limit. The threads and the
 * Runtime share one State, whose count of finished workers, kept under its mutex, tells shut_down
 * whether it can join them. Shutting down empties the Runtime, so a later call, such as the
 * destructor's, does nothing.
 */
#include "ffi/runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

#include "context/workers.hpp"

namespace tarvonic::ffi {

namespace asio = boost::asio;

namespace {
constexpr auto kStopLimitOnFailure = std::chrono::seconds(10);
}

struct Runtime::State {
  explicit State(unsigned workers) : contexts(workers) {}

  WorkerContexts contexts;
  std::mutex mutex;
  std::condition_variable stopped_cv;
  unsigned stopped = 0;
};

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers) {
  workers = std::max(1u, workers);
  auto state = std::make_shared<State>(workers);
  std::unique_ptr<Runtime> runtime(new Runtime(state));
  try {
    runtime->workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      // Each thread holds its own reference to the state, so a worker that is later detached still
      // has its context.
      runtime->workers_.emplace_back([state, i] {
        state->contexts[i].run();
        std::lock_guard lock(state->mutex);
        ++state->stopped;
        state->stopped_cv.notify_all();
      });
    }
  } catch (const std::system_error& e) {
    // Waits only for the threads that did start: if the fourth of eight is refused, the count to
    // reach is three.
    runtime->shut_down(kStopLimitOnFailure);
    return fail(Error(kind_from_errno(e.code().value()),
                      std::string("cannot start the runtime's worker threads: ") + e.what()));
  }
  return runtime;
}

boost::asio::io_context& Runtime::context() { return state_->contexts[0]; }

std::size_t Runtime::worker_count() const { return state_ ? state_->contexts.size() : 0; }

Runtime::~Runtime() { shut_down(kStopLimitOnFailure); }

bool Runtime::shut_down(std::chrono::milliseconds limit) {
  if (!state_) return true;
  state_->contexts.stop();
  bool all_stopped;
  {
    std::unique_lock lock(state_->mutex);
    all_stopped = state_->stopped_cv.wait_for(lock, limit,
                                              [&] { return state_->stopped == workers_.size(); });
  }
  for (auto& worker : workers_) {
    if (all_stopped) {
      worker.join();
    } else {
      // Destroying a thread that is still joinable would end the process, so a late worker is let
      // go instead.
      worker.detach();
    }
  }
  workers_.clear();
  // With every worker joined this is the last reference: the contexts go now.
  state_.reset();
  return all_stopped;
}

}  // namespace tarvonic::ffi
