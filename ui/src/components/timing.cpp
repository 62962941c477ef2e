/*
 * Supplies the scheduler behind the timed rules: one built on QTimer, made on first demand, unless
 * another was installed. The fake one runs due actions inside advance, on the caller's stack and
 * in order of due time. Failures of tasks that nobody awaits go to a settable handler, or to the
 * log stream when none is set.
 */
#include "components/timing.hpp"

#include <QTimer>
#include <iostream>
#include <vector>

namespace appcore::components {
namespace {
class QtTiming : public Timing {
 public:
  ~QtTiming() override {
    for (auto& [id, timer] : timers_) delete timer;
  }
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  TimerId start(Duration delay, std::function<void()> action, bool repeat) override {
    const TimerId id = ++nextId_;
    auto* timer = new QTimer();
    timer->setSingleShot(!repeat);
    timer->setInterval(delay);
    QObject::connect(timer, &QTimer::timeout, [this, id, repeat, action = std::move(action)] {
      if (!repeat) cancel(id);  // before the action, which may start another timer
      action();
    });
    timers_[id] = timer;
    timer->start();
    return id;
  }
  void cancel(TimerId id) override {
    const auto found = timers_.find(id);
    if (found == timers_.end()) return;
    found->second->stop();
    // Not deleted at once, because cancel may run inside this timer's own timeout, while its
    // lambda is still executing.
    found->second->deleteLater();
    timers_.erase(found);
  }

 private:
  std::map<TimerId, QTimer*> timers_;
  // The first id handed out is 1, which leaves 0 free to mean that no timer is running.
  TimerId nextId_ = 0;
};

std::shared_ptr<Timing>& installed() {
  static std::shared_ptr<Timing> timing;
  return timing;
}

std::function<void(const std::string&)>& failureHandler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}
}  // namespace

Timing& Timing::current() {
  // After setCurrent with null, the next use lands here and gets a fresh scheduler.
  if (!installed()) installed() = std::make_shared<QtTiming>();
  return *installed();
}

void Timing::setCurrent(std::shared_ptr<Timing> timing) { installed() = std::move(timing); }

Timing::TimerId FakeTiming::start(Duration delay, std::function<void()> action, bool repeat) {
  const TimerId id = ++nextId_;
  timers_[id] = Timer{now_ + delay, delay, repeat, std::move(action)};
  return id;
}

void FakeTiming::advance(Duration by) {
  const TimePoint end = now_ + by;
  while (true) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) {
        next = it;
      }
    }
    if (next == timers_.end()) break;
    now_ = next->second.due;
    // Copied, and the timer moved on or erased, before the call, because the action may itself
    // start or cancel timers.
    auto action = next->second.action;
    if (next->second.repeat) {
      // Counts from the due time, not from the end of the step: advancing 5000 ms over a 2000 ms
      // repeat runs it at 2000 and 4000 and leaves it due at 6000.
      next->second.due += next->second.interval;
    } else {
      timers_.erase(next);
    }
    action();
  }
  now_ = end;
}

void setUnhandledFailureHandler(std::function<void(const std::string&)> handler) {
  failureHandler() = std::move(handler);
}

void reportUnhandledFailure(const std::string& what) {
  if (failureHandler()) {
    failureHandler()(what);
  } else {
    std::clog << "a task nobody awaited failed: " << what << "\n";
  }
}

}  // namespace appcore::components
