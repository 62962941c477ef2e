#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Dispatch/queue.hpp"
#include "Dispatch/time.hpp"

namespace zyvra::dispatch {

// A timer that runs its handler on a queue at a deadline, and then every period if it
// repeats. It starts suspended (count 1): `resume` as often as it was suspended starts it.
// A deadline passed while suspended fires once on resume; repeats missed while the handler
// ran or the queue was busy merge into one fire. Handler runs never overlap, even on a
// concurrent queue. Dropping the last reference stops it.
class TimerSource : public std::enable_shared_from_this<TimerSource> {
 public:
  static std::shared_ptr<TimerSource> make(std::shared_ptr<Queue> queue);
  ~TimerSource();
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // First fire at `deadline`, then every `repeating` (none: once; at least a millisecond, as a
  // shorter repeat would keep a thread busy). Forgets an owed fire.
  // `leeway` is accepted for the callers' sake; deadlines are kept as closely as the
  // threads allow.
  void schedule(TimePoint deadline, std::optional<Nanoseconds> repeating,
                Nanoseconds leeway = Nanoseconds(0));
  void setEventHandler(std::function<void()> handler);
  // Lowers the suspension count; at 0 the source runs. At 0 already, nothing happens.
  void resume();
  void suspend();
  // No handler runs after this returns, except one already running.
  void cancel();
  bool isCancelled() const;
  // Fires merged into the latest handler run (at least 1 inside a handler).
  std::uint64_t data() const;

 private:
  explicit TimerSource(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

  void arm();
  void disarm();
  void catchUp(TimePoint at);
  void deliver();
  void onDeadline(std::uint64_t generation);
  void runHandler();

  const std::shared_ptr<Queue> queue_;
  mutable std::mutex mutex_;
  std::function<void()> handler_;
  std::int64_t suspendCount_ = 1;
  bool cancelled_ = false;
  std::optional<TimePoint> deadline_;
  std::optional<Nanoseconds> period_;
  std::uint64_t generation_ = 0;
  std::uint64_t armed_ = 0;  // scheduler id of the pending deadline, 0 for none
  std::uint64_t owed_ = 0;   // fires due but not yet handed to the handler
  std::uint64_t data_ = 0;
  bool inFlight_ = false;
};

}  // namespace zyvra::dispatch
