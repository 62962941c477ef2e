#pragma once

// The clock and timers the screen kit's timed rules run on, and the start of tasks nobody
// awaits. Its shape is that of the runtime's scheduler, which it is meant to give way to.

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace appcore::components {

class Timing {
 public:
  using Duration = std::chrono::milliseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  using TimerId = std::uint64_t;

  virtual ~Timing() = default;
  virtual TimePoint now() const = 0;
  virtual TimerId start(Duration delay, std::function<void()> action, bool repeat = false) = 0;
  // Unknown or finished timers are ignored.
  virtual void cancel(TimerId id) = 0;

  // QTimer on the GUI thread unless another was installed.
  static Timing& current();
  static void setCurrent(std::shared_ptr<Timing> timing);
};

// A clock that moves only when told; due actions run inside advance, in time order.
class FakeTiming : public Timing {
 public:
  TimePoint now() const override { return now_; }
  TimerId start(Duration delay, std::function<void()> action, bool repeat = false) override;
  void cancel(TimerId id) override { timers_.erase(id); }
  void advance(Duration by);
  std::size_t pending() const { return timers_.size(); }

 private:
  struct Timer {
    TimePoint due;
    Duration interval;
    bool repeat;
    std::function<void()> action;
  };
  TimePoint now_{};
  std::map<TimerId, Timer> timers_;
  TimerId nextId_ = 0;
};

// Where a failure of a task nobody awaits goes: the console until replaced.
void setUnhandledFailureHandler(std::function<void(const std::string&)> handler);
void reportUnhandledFailure(const std::string& what);

namespace detail {
inline QCoro::Task<void> runDetached(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& error) {
    reportUnhandledFailure(error.what());
  } catch (...) {
    reportUnhandledFailure("unknown failure");
  }
}
}  // namespace detail

// Keeps the task running to its end.
inline void detach(QCoro::Task<void> task) { detail::runDetached(std::move(task)); }

}  // namespace appcore::components
