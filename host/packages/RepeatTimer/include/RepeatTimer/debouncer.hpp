#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "RepeatTimer/interval.hpp"
#include "RepeatTimer/timer.hpp"

namespace zyvra::repeat_timer {

// Runs a callback once, `delay` after the last call of a burst. The callback runs on the
// timer's own serial queue while the timer's lock is held: it must not call `call` of the
// same debouncer synchronously.
class Debouncer {
 public:
  explicit Debouncer(Interval delay, std::function<void()> callback = nullptr);
  // Lets the timer go, which cancels a pending callback.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Moves the deadline to `delay` from now; a new delay replaces `delay` for good.
  void call(std::optional<Interval> newDelay = std::nullopt);

  Interval delay() const;
  void setDelay(Interval delay);
  std::function<void()> callback() const;
  void setCallback(std::function<void()> callback);
  // None until the first call.
  std::shared_ptr<Timer> timer() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zyvra::repeat_timer
