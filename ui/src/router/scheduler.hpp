#pragma once

// The clock and timers behind every timed rule of the UI library. The application runs on
// QtScheduler (QTimer on the GUI thread); tests install a FakeScheduler and move its clock by
// hand, so no test waits for real time.

#include <QCoroTask>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace appcore::router {

class Scheduler {
 public:
  using Duration = std::chrono::milliseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  using TimerId = std::uint64_t;

  virtual ~Scheduler() = default;

  virtual TimePoint now() const = 0;
  // Runs `action` on the GUI loop after `delay` (again every `delay` when `repeat`), until
  // cancelled.
  virtual TimerId start(Duration delay, std::function<void()> action, bool repeat = false) = 0;
  // Unknown or finished timers are ignored.
  virtual void cancel(TimerId id) = 0;

  // Ends after `delay`. With an owner, raises OwnerGone (detach.hpp) instead once the owner is
  // deleted: at once when it goes during the wait, so the frame is released with it.
  QCoro::Task<void> sleep(Duration delay, QObject* owner = nullptr);

  // The scheduler of the process: a QtScheduler unless one was installed.
  static Scheduler& current();
  static void setCurrent(std::shared_ptr<Scheduler> scheduler);
};

class QtScheduler : public Scheduler {
 public:
  ~QtScheduler() override;
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  TimerId start(Duration delay, std::function<void()> action, bool repeat = false) override;
  void cancel(TimerId id) override;

 private:
  std::map<TimerId, QTimer*> timers_;
  TimerId nextId_ = 0;
};

// A clock that moves only when told; due actions run inside advance, in time order.
class FakeScheduler : public Scheduler {
 public:
  TimePoint now() const override { return now_; }
  TimerId start(Duration delay, std::function<void()> action, bool repeat = false) override;
  void cancel(TimerId id) override;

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

}  // namespace appcore::router
