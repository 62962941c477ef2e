/*
 * Runs timed actions on QTimer or on a hand-moved clock, and builds a coroutine sleep on top of
 * either. sleep() starts a timer whose action resumes the coroutine; if an owner is given, its
 * destroyed signal cancels that timer and queues the resumption instead. Both paths meet in
 * SleepState, which lets the first through, and sleep() then checks the owner to choose between a
 * normal end and OwnerGone.
 */
#include "router/scheduler.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <coroutine>

#include "router/detach.hpp"

namespace appcore::router {
namespace {

std::shared_ptr<Scheduler>& installed() {
  static std::shared_ptr<Scheduler> held;
  return held;
}

// One wait: resumed once, by the timer or by the owner's deletion, whichever comes first.
struct SleepState {
  Scheduler* scheduler = nullptr;
  Scheduler::TimerId timer = 0;
  std::coroutine_handle<> handle;
  QMetaObject::Connection ownerWatch;
  bool resumed = false;

  void resume() {
    if (resumed) return;
    resumed = true;
    QObject::disconnect(ownerWatch);
    handle.resume();
  }
};

struct SleepAwaiter {
  Scheduler& scheduler;
  Scheduler::Duration delay;
  QObject* owner;
  std::shared_ptr<SleepState> state = std::make_shared<SleepState>();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    state->scheduler = &scheduler;
    state->handle = handle;
    // Weak, because the owner can outlive the wait: the connection must not keep the state alive.
    // The timer's action holds it strongly.
    std::weak_ptr<SleepState> weak = state;
    if (owner) {
      // Resumed from the loop, not inside the owner's destructor.
      state->ownerWatch = QObject::connect(owner, &QObject::destroyed, [weak] {
        auto held = weak.lock();
        if (!held) return;
        held->scheduler->cancel(held->timer);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [held] { held->resume(); }, Qt::QueuedConnection);
      });
    }
    auto held = state;
    state->timer = scheduler.start(delay, [held] { held->resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<void> Scheduler::sleep(Duration delay, QObject* owner) {
  QPointer<QObject> guard(owner);
  SleepAwaiter awaiter{*this, delay, owner};
  co_await awaiter;
  // `guard` is null for a missing owner too, so `owner` itself is tested to tell no owner from a
  // deleted one.
  if (owner && !guard) throw OwnerGone{};
}

Scheduler& Scheduler::current() {
  if (!installed()) installed() = std::make_shared<QtScheduler>();
  return *installed();
}

void Scheduler::setCurrent(std::shared_ptr<Scheduler> scheduler) {
  installed() = std::move(scheduler);
}

QtScheduler::~QtScheduler() {
  for (auto& [id, timer] : timers_) delete timer;
}

Scheduler::TimerId QtScheduler::start(Duration delay, std::function<void()> action, bool repeat) {
  const TimerId id = ++nextId_;
  auto* timer = new QTimer();
  timer->setSingleShot(!repeat);
  timer->setInterval(static_cast<int>(delay.count()));
  timers_[id] = timer;
  QObject::connect(timer, &QTimer::timeout, timer, [this, id, repeat, action = std::move(action)] {
    if (!repeat) cancel(id);  // deleted later, so the running slot stays valid
    action();
  });
  timer->start();
  return id;
}

void QtScheduler::cancel(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  found->second->stop();
  found->second->deleteLater();
  timers_.erase(found);
}

Scheduler::TimerId FakeScheduler::start(Duration delay, std::function<void()> action, bool repeat) {
  const TimerId id = ++nextId_;
  timers_[id] = Timer{now_ + delay, delay, repeat, std::move(action)};
  return id;
}

void FakeScheduler::cancel(TimerId id) { timers_.erase(id); }

void FakeScheduler::advance(Duration by) {
  const TimePoint target = now_ + by;
  // Each round rescans the map, since an action may start or cancel timers. The strict comparison
  // leaves a tie to the lower id, the timer started first.
  for (;;) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due))
        next = it;
    }
    if (next == timers_.end()) break;
    now_ = next->second.due;
    // Copied, and the timer rearmed or erased before the call, so the action may cancel its own
    // timer. A repeating timer with a zero interval runs once; otherwise it would stay due and the
    // loop would not end.
    std::function<void()> action = next->second.action;
    if (next->second.repeat && next->second.interval.count() > 0) {
      next->second.due += next->second.interval;
    } else {
      timers_.erase(next);
    }
    action();
  }
  now_ = target;
}

}  // namespace appcore::router
