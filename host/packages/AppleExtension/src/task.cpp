#include "AppleExtension/task.hpp"

#include <Dispatch/serial_queue.hpp>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <stdexcept>

namespace zyvra::apple_extension {

namespace {

// The largest number of seconds whose nanoseconds fit an unsigned 64-bit count.
constexpr double kLongestSeconds = 18446744073.0;

void checkSeconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongestSeconds) {
    throw std::invalid_argument("A task's seconds must be a number from 0 to 18446744073.");
  }
}

// A span of at most 2^64 ns, kept in signed nanoseconds: what does not fit never ends.
dispatch::TimePoint deadlineAfter(double nanoseconds) {
  if (nanoseconds >= 9223372036854775807.0) return dispatch::kDistantFuture;
  return dispatch::now() +
         dispatch::DispatchTimeInterval::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

}  // namespace

LimitTimer defaultLimitTimer() {
  return [](dispatch::Nanoseconds limit, std::function<void()> expire) {
    // Lives for the process, like the pool: limits may still expire while statics go.
    static auto* queue =
        new std::shared_ptr<dispatch::Queue>(dispatch::SerialQueue::make("com.zyvra.task.limit"));
    auto deadline = dispatch::now() + dispatch::DispatchTimeInterval::nanoseconds(limit.count());
    (*queue)->asyncAfter(deadline, std::move(expire));
  };
}

dispatch::Nanoseconds raceLimit(double seconds) {
  checkSeconds(seconds);
  double ns = std::trunc(seconds) * 1e9;
  if (ns >= 9223372036854775807.0) return dispatch::Nanoseconds::max();
  return dispatch::Nanoseconds(static_cast<std::int64_t>(ns));
}

void taskSleep(double seconds, std::stop_token stop) {
  checkSeconds(seconds);
  auto deadline = deadlineAfter(std::trunc(seconds * 1e9));
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  if (deadline == dispatch::kDistantFuture) {
    woken.wait(lock, stop, [] { return false; });
  } else {
    woken.wait_until(lock, stop, deadline, [] { return false; });
  }
  if (stop.stop_requested()) throw CancellationError();
}

}  // namespace zyvra::apple_extension
