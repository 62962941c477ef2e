#include "ffi/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

#include "context/workers.hpp"

namespace tarvonic::ffi {

namespace asio = boost::asio;

namespace {

constexpr auto kStopLimitOnFailure = std::chrono::seconds(10);

// Each context is run by one thread only, which lets Asio skip work it does for shared ones.
constexpr int kOneThread = 1;

// Handlers destroyed while one context shuts down may post to another that already has; a
// second pass destroys those before any context goes.
constexpr int kShutdownPasses = 2;

// An I/O context whose services can be shut down before it is destroyed: tasks of one worker
// may hold sockets of another, so every context's tasks go before any context does.
class WorkerContext : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(kOneThread) {}
  void shut_down_services() { shutdown(); }
};

}  // namespace

struct Runtime::State {
  explicit State(unsigned workers) {
    std::vector<asio::any_io_executor> executors;
    for (unsigned i = 0; i < workers; ++i) {
      contexts.push_back(std::make_unique<WorkerContext>());
      work.emplace_back(contexts.back()->get_executor());
      executors.push_back(contexts.back()->get_executor());
    }
    WorkerRing::install(std::make_shared<WorkerRing>(std::move(executors)));
  }
  ~State() {
    for (int pass = 0; pass < kShutdownPasses; ++pass) {
      for (auto& c : contexts) c->shut_down_services();
    }
    contexts.clear();
  }

  void stop() {
    work.clear();
    for (auto& c : contexts) c->stop();
  }

  std::vector<std::unique_ptr<WorkerContext>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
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
      runtime->workers_.emplace_back([state, i] {
        state->contexts[i]->run();
        std::lock_guard lock(state->mutex);
        ++state->stopped;
        state->stopped_cv.notify_all();
      });
    }
  } catch (const std::system_error& e) {
    runtime->shut_down(kStopLimitOnFailure);
    return fail(Error(kind_from_errno(e.code().value()),
                      std::string("cannot start the runtime's worker threads: ") + e.what()));
  }
  return runtime;
}

boost::asio::io_context& Runtime::context() { return *state_->contexts.front(); }

std::size_t Runtime::worker_count() const { return state_ ? state_->contexts.size() : 0; }

Runtime::~Runtime() { shut_down(kStopLimitOnFailure); }

bool Runtime::shut_down(std::chrono::milliseconds limit) {
  if (!state_) return true;
  state_->stop();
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
      worker.detach();
    }
  }
  workers_.clear();
  // With every worker joined this is the last reference: the contexts go now.
  state_.reset();
  return all_stopped;
}

}  // namespace tarvonic::ffi
