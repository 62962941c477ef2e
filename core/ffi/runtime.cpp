#include "ffi/runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

namespace tarvonic::ffi {

namespace asio = boost::asio;

namespace {
constexpr auto kStopLimitOnFailure = std::chrono::seconds(10);
}

struct Runtime::State {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      context.get_executor()};
  std::mutex mutex;
  std::condition_variable stopped_cv;
  unsigned stopped = 0;
};

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers) {
  auto state = std::make_shared<State>();
  std::unique_ptr<Runtime> runtime(new Runtime(state));
  try {
    runtime->workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([state] {
        state->context.run();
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

boost::asio::io_context& Runtime::context() { return state_->context; }

Runtime::~Runtime() { shut_down(kStopLimitOnFailure); }

bool Runtime::shut_down(std::chrono::milliseconds limit) {
  if (!state_) return true;
  state_->work.reset();
  state_->context.stop();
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
  // With every worker joined this is the last reference: the context goes now.
  state_.reset();
  return all_stopped;
}

}  // namespace tarvonic::ffi
