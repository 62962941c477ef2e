/*
 * Keeps suspensionCount_ at 1 while the source is suspended and at 0 while it runs, and passes on
 * only the calls that change it.
 */
#include "RepeatTimer/safe_dispatch_source_timer.hpp"

namespace zyvra::repeat_timer {

std::unique_ptr<SafeDispatchSourceTimer> SafeDispatchSourceTimer::makeSafeTimerSource(
    std::shared_ptr<dispatch::Queue> queue) {
  return std::unique_ptr<SafeDispatchSourceTimer>(
      new SafeDispatchSourceTimer(dispatch::TimerSource::make(std::move(queue)), 1));
}

// Members are released after this body, so the resume still reaches a live source.
SafeDispatchSourceTimer::~SafeDispatchSourceTimer() {
  if (suspensionCount_ > 0) {
    timer_->resume();
    --suspensionCount_;
  }
}

void SafeDispatchSourceTimer::resume() {
  if (suspensionCount_ <= 0) return;
  timer_->resume();
  --suspensionCount_;
}

void SafeDispatchSourceTimer::suspend() {
  // A second suspend in a row is dropped, so one resume is enough to run again.
  if (suspensionCount_ != 0) return;
  timer_->suspend();
  suspensionCount_ = 1;
}

}  // namespace zyvra::repeat_timer
