/*
 * Puts off a callback until calls have stopped for the delay: the first call makes a timer that
 * fires once, and later calls reset it. Delay, callback and timer sit in Shared under one mutex;
 * the timer's observer reaches them through a weak pointer, so it does not keep them alive.
 */
#include "RepeatTimer/debouncer.hpp"

#include <cstdio>
#include <mutex>

namespace zyvra::repeat_timer {

namespace {
constexpr const char* kNoCallbackText = "Debouncer fired but callback not set.";
}

// What the timer's observer reaches, weakly. Its mutex is never held while calling the
// timer, since the timer calls the observer under its own lock.
struct Debouncer::Shared {
  explicit Shared(Interval d, std::function<void()> c) : delay(d), callback(std::move(c)) {}
  mutable std::mutex mutex;
  Interval delay;
  std::function<void()> callback;
  std::shared_ptr<Timer> timer;
};

Debouncer::Debouncer(Interval delay, std::function<void()> callback)
    : shared_(std::make_shared<Shared>(delay, std::move(callback))) {}

// The timer is swapped into a local declared outside the block, so this reference is dropped after
// the mutex is released; the observer may be waiting for that mutex.
Debouncer::~Debouncer() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(shared_->mutex);
    timer.swap(shared_->timer);
  }
}

void Debouncer::call(std::optional<Interval> newDelay) {
  std::shared_ptr<Timer> timer;
  Interval delay = Interval::seconds(0);
  {
    std::lock_guard lock(shared_->mutex);
    if (newDelay) shared_->delay = *newDelay;
    delay = shared_->delay;
    timer = shared_->timer;
  }
  // With a delay of 300 ms, calls at 0, 100 and 200 ms give one run at 500 ms, since each reset
  // counts from its own call.
  if (timer) {
    timer->reset(delay, true);
    return;
  }
  std::weak_ptr<Shared> weak = shared_;
  auto made = Timer::make(delay, Timer::Mode::once(), DispatchTimeInterval::nanoseconds(0), nullptr,
                          [weak](Timer&) {
                            // Copied out and run without the mutex, so the callback may itself use
                            // setCallback or setDelay without a deadlock.
                            std::function<void()> callback;
                            if (auto shared = weak.lock()) {
                              std::lock_guard lock(shared->mutex);
                              callback = shared->callback;
                            }
                            if (callback) {
                              callback();
                            } else {
                              std::printf("%s\n", kNoCallbackText);
                              std::fflush(stdout);
                            }
                          });
  made->start();
  // Of two first calls at once, the first to store its timer wins. The other's is let go on
  // return, after the unlock, because made is declared before lock.
  std::lock_guard lock(shared_->mutex);
  if (!shared_->timer) shared_->timer = std::move(made);
}

Interval Debouncer::delay() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->delay;
}

// A deadline already set stays; the new delay counts from the next call.
void Debouncer::setDelay(Interval delay) {
  std::lock_guard lock(shared_->mutex);
  shared_->delay = delay;
}

std::function<void()> Debouncer::callback() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->callback;
}

void Debouncer::setCallback(std::function<void()> callback) {
  std::lock_guard lock(shared_->mutex);
  shared_->callback = std::move(callback);
}

std::shared_ptr<Timer> Debouncer::timer() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->timer;
}

}  // namespace zyvra::repeat_timer
