#pragma once

#include <Dispatch/queue.hpp>
#include <Locking/protected.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "RepeatTimer/interval.hpp"
#include "RepeatTimer/safe_dispatch_source_timer.hpp"

namespace zyvra::repeat_timer {

// A timer that fires once, a number of times or without end on a queue, calling its
// observers at each fire. Its state lives in a Protected guarded by the timer's own mutex;
// start, pause, reset, fire and every event run under that lock, and so do the observers:
// an observer must not call start, pause, reset, fire, removeAllObservers(true) or state()
// of its own timer (hand such work to another queue). Observers may read mode(),
// remainingIterations() and interval(), and add or remove observers. Observers must not throw.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  enum class State { paused = 0, running = 1, executing = 2, finished = 3 };

  class Mode {
   public:
    enum class Kind { finite, infinite, once };
    static Mode finite(std::int64_t count) { return Mode(Kind::finite, count); }
    static Mode infinite() { return Mode(Kind::infinite, 0); }
    static Mode once() { return Mode(Kind::once, 0); }

    Kind kind() const { return kind_; }
    std::optional<std::int64_t> countIterations() const {
      return kind_ == Kind::finite ? std::optional(count_) : std::nullopt;
    }
    bool isInfinite() const { return kind_ == Kind::infinite; }
    friend bool operator==(const Mode&, const Mode&) = default;

   private:
    Mode(Kind kind, std::int64_t count) : kind_(kind), count_(count) {}
    Kind kind_;
    std::int64_t count_;
  };

  using Observer = std::function<void(Timer&)>;
  using ObserverToken = std::uint64_t;

  // A paused timer; its source exists with a deadline counted from now, but does not run
  // until start(). Without a queue the timer gets a serial queue of its own labelled
  // "com.repeattimer.timer.queue". The observer gets token 1.
  static std::shared_ptr<Timer> make(Interval interval, Mode mode, DispatchTimeInterval tolerance,
                                     std::shared_ptr<dispatch::Queue> queue, Observer observer);
  // Made and started.
  static std::shared_ptr<Timer> once(Interval after, DispatchTimeInterval tolerance,
                                     std::shared_ptr<dispatch::Queue> queue, Observer observer);
  // Made and started; `finite` with a count, else `infinite`.
  static std::shared_ptr<Timer> every(Interval interval, std::optional<std::int64_t> count,
                                      DispatchTimeInterval tolerance,
                                      std::shared_ptr<dispatch::Queue> queue, Observer observer);

  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  ObserverToken observe(Observer observer);
  void remove(ObserverToken token);
  void removeAllObservers(bool thenStop);

  void start();
  void pause();
  // Runs the fire handling now on the calling thread; then pause() when `andPause` is set.
  void fire(bool andPause);
  // Rebuilds the source (with `interval` when given), the next deadline counted from now;
  // runs it only when `restart` is set.
  void reset(std::optional<Interval> interval, bool restart);

  State state() const { return state_.value(); }
  Mode mode() const;
  // Also sets remainingIterations to the mode's count, so the two agree.
  void setMode(Mode mode);
  std::optional<std::int64_t> remainingIterations() const;
  // Only a finite timer has a count; for the others this throws std::logic_error.
  void setRemainingIterations(std::int64_t remaining);
  Interval interval() const;
  DispatchTimeInterval tolerance() const { return tolerance_; }
  const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

 private:
  Timer(Interval interval, Mode mode, DispatchTimeInterval tolerance,
        std::shared_ptr<dispatch::Queue> queue);

  std::unique_ptr<SafeDispatchSourceTimer> configureTimer();
  void destroyTimer(State& state);
  void timeFired(State& state);
  void resume(State& state);
  void suspend(State& state, State to);
  void reset(State& state, std::optional<Interval> interval, bool restart);

  locking::Protected<State> state_;
  // Guards the fields below, which observers may read while the state lock is held.
  mutable std::mutex fieldsMutex_;
  std::map<ObserverToken, Observer> observers_;
  ObserverToken nextObserverID_ = 0;
  Mode mode_;
  std::optional<std::int64_t> remainingIterations_;
  Interval interval_;
  // Touched only under the state lock.
  std::unique_ptr<SafeDispatchSourceTimer> timer_;
  std::uint64_t sourceGeneration_ = 0;
  const DispatchTimeInterval tolerance_;
  const std::shared_ptr<dispatch::Queue> queue_;
};

std::string_view description(Timer::State state);
inline bool isResumed(Timer::State s) {
  return s == Timer::State::running || s == Timer::State::executing;
}
inline bool isSuspended(Timer::State s) { return !isResumed(s); }
inline bool isExecuting(Timer::State s) { return s == Timer::State::executing; }
inline bool isFinished(Timer::State s) { return s == Timer::State::finished; }

}  // namespace zyvra::repeat_timer
