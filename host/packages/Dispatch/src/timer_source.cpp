/*
 * Turns scheduler deadlines into handler runs on a queue. A deadline passes through onDeadline,
 * catchUp adds the elapsed fires to the owed count, deliver posts one run, and runHandler takes
 * the whole count as its data. One mutex guards this state, and the handler itself runs outside
 * it. Callbacks hold the source weakly, so a pending deadline does not keep it alive.
 */
#include "Dispatch/timer_source.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "scheduler.hpp"

namespace zyvra::dispatch {

namespace {
constexpr Nanoseconds kShortestRepeat = std::chrono::milliseconds(1);
}

std::shared_ptr<TimerSource> TimerSource::make(std::shared_ptr<Queue> queue) {
  if (!queue) throw std::invalid_argument("A timer source needs a queue.");
  return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue)));
}

TimerSource::~TimerSource() {
  if (armed_ != 0) detail::Scheduler::shared().cancel(armed_);
}

void TimerSource::schedule(TimePoint deadline, std::optional<Nanoseconds> repeating,
                           Nanoseconds /*leeway*/) {
  std::lock_guard lock(mutex_);
  // Disarming comes first because arm does nothing while a scheduler entry is still recorded.
  disarm();
  deadline_ = deadline == kDistantFuture ? std::nullopt : std::optional(deadline);
  period_.reset();
  if (repeating) period_ = std::max(*repeating, kShortestRepeat);
  owed_ = 0;
  arm();
}

void TimerSource::setEventHandler(std::function<void()> handler) {
  std::function<void()> old;  // its captures die outside the lock
  std::lock_guard lock(mutex_);
  old = std::exchange(handler_, std::move(handler));
}

void TimerSource::resume() {
  std::lock_guard lock(mutex_);
  // Resuming a source that is not suspended changes nothing, so the count cannot wrap below zero.
  if (suspendCount_ == 0 || --suspendCount_ > 0) return;
  // Deadlines that passed during the suspension are counted before arming, so arm sees the next
  // future deadline, or none for a spent one-shot.
  catchUp(now());
  deliver();
  arm();
}

void TimerSource::suspend() {
  std::lock_guard lock(mutex_);
  if (++suspendCount_ == 1) disarm();
}

void TimerSource::cancel() {
  std::function<void()> old;
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  disarm();
  old = std::move(handler_);
  handler_ = nullptr;
}

bool TimerSource::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::uint64_t TimerSource::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

void TimerSource::arm() {
  if (cancelled_ || suspendCount_ > 0 || !deadline_ || armed_ != 0) return;
  std::weak_ptr<TimerSource> weak = weak_from_this();
  auto generation = generation_;
  armed_ = detail::Scheduler::shared().at(*deadline_, [weak, generation] {
    if (auto source = weak.lock()) source->onDeadline(generation);
  });
}

void TimerSource::disarm() {
  ++generation_;  // a callback the scheduler already took finds itself stale
  if (armed_ != 0) detail::Scheduler::shared().cancel(std::exchange(armed_, 0));
}

void TimerSource::catchUp(TimePoint at) {
  if (!deadline_ || *deadline_ > at) return;
  if (!period_) {
    ++owed_;
    deadline_.reset();
    return;
  }
  // With a deadline at 10 ms, a period of 20 ms and a time of 55 ms, this gives 45 / 20 + 1 = 3
  // fires, and the next deadline is 70 ms, still on the original grid.
  auto missed = (at - *deadline_) / *period_ + 1;
  owed_ += static_cast<std::uint64_t>(missed);
  *deadline_ += missed * *period_;
}

void TimerSource::onDeadline(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_ || cancelled_) return;
  armed_ = 0;
  catchUp(now());
  deliver();
  arm();
}

void TimerSource::deliver() {
  // At most one run is outstanding, which keeps handlers from overlapping on a concurrent queue;
  // further fires gather in the owed count.
  if (owed_ == 0 || inFlight_ || suspendCount_ > 0 || cancelled_) return;
  inFlight_ = true;
  std::weak_ptr<TimerSource> weak = weak_from_this();
  queue_->async([weak] {
    if (auto source = weak.lock()) source->runHandler();
  });
}

void TimerSource::runHandler() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    // Suspended since the run was queued: the fire stays owed until resumed.
    if (cancelled_ || suspendCount_ > 0) {
      inFlight_ = false;
      return;
    }
    data_ = std::exchange(owed_, 0);
    handler = handler_;
  }
  if (handler) handler();
  // The copy is released before locking, since its captures may run destructors of their own.
  handler = nullptr;
  std::lock_guard lock(mutex_);
  inFlight_ = false;
  // Fires that came due while the handler ran go out as one further run.
  deliver();
}

}  // namespace zyvra::dispatch
