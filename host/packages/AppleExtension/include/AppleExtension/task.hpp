#pragma once

// Tasks of the host packages: work on the global pool that hands back a std::future, stops
// on request through a std::stop_token, and may race a time limit. Link the `AppleExtension`
// target and include <AppleExtension/task.hpp> and <AppleExtension/application.hpp>.

#include <Dispatch/global_queue.hpp>
#include <Dispatch/time.hpp>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

namespace zyvra::apple_extension {

// The error of a time-limited task whose limit won.
class TaskTimeoutError : public std::exception {
 public:
  std::optional<std::string> errorDescription = "Task timed out before completion";
  const char* what() const noexcept override {
    return errorDescription ? errorDescription->c_str() : "";
  }
};

// Thrown by taskSleep when the sleeping task is asked to stop.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The task was cancelled."; }
};

// Calls `expire` once `limit` has passed. The default waits on a queue of its own, so that a
// pool busy with operations that outlive their limits still reports them in time; tests
// hand in one they drive.
using LimitTimer = std::function<void(dispatch::Nanoseconds limit, std::function<void()> expire)>;
LimitTimer defaultLimitTimer();

// What a race waits: the whole seconds of `seconds` (2.9 waits 2 s, anything below 1 none).
// Throws std::invalid_argument unless 0 <= seconds <= 18446744073.
dispatch::Nanoseconds raceLimit(double seconds);

// Sleeps seconds * 1e9 whole nanoseconds; throws CancellationError as soon as `stop` is
// requested, and std::invalid_argument for a number out of the same range as raceLimit.
void taskSleep(double seconds, std::stop_token stop = {});

namespace detail {

template <class T>
using Outcome = std::expected<T, std::exception_ptr>;

template <class T, class Op>
Outcome<T> runCaught(Op& op) {
  try {
    if constexpr (std::is_void_v<T>) {
      op();
      return {};
    } else {
      return op();
    }
  } catch (...) {
    return std::unexpected(std::current_exception());
  }
}

// The operation on the pool against the limit timer; `resume` gets whichever ends first,
// exactly once, on the finisher's thread. The loser is neither stopped nor waited for, and
// the operation owns what it uses until it ends.
template <class T, class Op, class Resume>
void race(dispatch::Nanoseconds limit, Op op, const LimitTimer& timer, Resume resume) {
  struct Race {
    explicit Race(Resume r) : resume(std::move(r)) {}
    std::mutex mutex;
    bool hasResumed = false;
    Resume resume;
    void finish(Outcome<T> outcome) {
      {
        std::lock_guard lock(mutex);
        if (hasResumed) return;
        hasResumed = true;
      }
      resume(std::move(outcome));
    }
  };
  auto shared = std::make_shared<Race>(std::move(resume));
  auto operation = std::make_shared<Op>(std::move(op));
  dispatch::globalQueue()->async([shared, operation] { shared->finish(runCaught<T>(*operation)); });
  timer(limit,
        [shared] { shared->finish(std::unexpected(std::make_exception_ptr(TaskTimeoutError()))); });
}

template <class T>
void fulfil(std::promise<T>& promise, Outcome<T> outcome) {
  if (!outcome) {
    promise.set_exception(outcome.error());
  } else if constexpr (std::is_void_v<T>) {
    promise.set_value();
  } else {
    promise.set_value(std::move(*outcome));
  }
}

}  // namespace detail

// Work on the global pool with its result in a future. Priorities are not kept.
template <class T>
class Task {
 public:
  // Runs `op` (taking a std::stop_token, or nothing) on the pool; cancel() asks it to stop.
  template <class Op>
  requires std::is_invocable_v<Op&, std::stop_token> || std::is_invocable_v<Op&>
  explicit Task(Op op) {
    auto promise = std::make_shared<std::promise<T>>();
    future_ = promise->get_future();
    auto operation = std::make_shared<Op>(std::move(op));
    auto token = stop_.get_token();
    dispatch::globalQueue()->async([promise, operation, token] {
      auto bound = [&]() -> T {
        if constexpr (std::is_invocable_v<Op&, std::stop_token>) {
          return (*operation)(token);
        } else {
          return (*operation)();
        }
      };
      detail::fulfil(*promise, detail::runCaught<T>(bound));
    });
  }

  // Races `op` against a limit of `timeoutSeconds` (see raceLimit): the future carries the
  // operation's value or error, or TaskTimeoutError when the limit comes first. cancel()
  // does not shorten the wait, nor does it stop the operation.
  template <class Op>
  requires std::is_invocable_v<Op&> Task(double timeoutSeconds, Op op,
                                         const LimitTimer& timer = defaultLimitTimer()) {
    auto limit = raceLimit(timeoutSeconds);
    auto promise = std::make_shared<std::promise<T>>();
    future_ = promise->get_future();
    detail::race<T>(limit, std::move(op), timer, [promise](detail::Outcome<T> outcome) {
      detail::fulfil(*promise, std::move(outcome));
    });
  }

  // The same race: there are no task-local values or priorities to leave behind.
  template <class Op>
  requires std::is_invocable_v<Op&>
  static Task detached(double timeoutSeconds, Op op,
                       const LimitTimer& timer = defaultLimitTimer()) {
    return Task(timeoutSeconds, std::move(op), timer);
  }

  // Runs `op` and, when it throws, `onError` with its exception on the same thread; the
  // future then succeeds (it fails only if `onError` itself throws).
  template <class Op, class Catch>
  requires std::is_void_v<T> && std::is_invocable_v<Catch&, std::exception_ptr> Task(Op op,
                                                                                     Catch onError)
      : Task([op = std::move(op), onError = std::move(onError)](std::stop_token token) mutable {
          try {
            if constexpr (std::is_invocable_v<Op&, std::stop_token>) {
              op(token);
            } else {
              op();
            }
          } catch (...) {
            onError(std::current_exception());
          }
        }) {}

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  std::future<T>& future() { return future_; }
  void cancel() { stop_.request_stop(); }
  bool isCancelled() const { return stop_.stop_requested(); }

 private:
  std::future<T> future_;
  std::stop_source stop_;
};

}  // namespace zyvra::apple_extension
