#pragma once

#include <Dispatch/queue.hpp>
#include <Dispatch/timer_source.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zyvra::repeat_timer {

// A timer source with a count of its suspensions, so that it is never resumed more often
// than it was suspended. Not guarded: its owner calls it under a lock of its own.
class SafeDispatchSourceTimer {
 public:
  // A new source is suspended: the count starts at 1.
  static std::unique_ptr<SafeDispatchSourceTimer> makeSafeTimerSource(
      std::shared_ptr<dispatch::Queue> queue);
  // Resumes a suspended source once, then lets it go.
  ~SafeDispatchSourceTimer();
  SafeDispatchSourceTimer(const SafeDispatchSourceTimer&) = delete;
  SafeDispatchSourceTimer& operator=(const SafeDispatchSourceTimer&) = delete;

  void schedule(dispatch::TimePoint deadline, std::optional<dispatch::Nanoseconds> repeating,
                dispatch::Nanoseconds leeway) {
    timer_->schedule(deadline, repeating, leeway);
  }
  void setEventHandler(std::function<void()> handler) {
    timer_->setEventHandler(std::move(handler));
  }
  void cancel() { timer_->cancel(); }
  bool isCancelled() const { return timer_->isCancelled(); }
  std::uint64_t data() const { return timer_->data(); }

  // Resumes only a suspended source; suspends only a running one.
  void resume();
  void suspend();
  std::int64_t suspensionCount() const { return suspensionCount_; }

 private:
  SafeDispatchSourceTimer(std::shared_ptr<dispatch::TimerSource> timer,
                          std::int64_t suspensionCount)
      : timer_(std::move(timer)), suspensionCount_(suspensionCount) {}

  std::shared_ptr<dispatch::TimerSource> timer_;
  std::int64_t suspensionCount_;
};

}  // namespace zyvra::repeat_timer
