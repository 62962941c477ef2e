/*
 * Runs observers from a dispatch timer source and tracks in one locked state whether that source
 * is resumed. Public calls that change the state and events from the source both go through
 * state_.sync, so they take turns, and observers run with that lock held. The plain fields have
 * their own fieldsMutex_, which is taken inside the state lock and released before observers run,
 * so an observer can read the count or interval. Pausing keeps the source and its deadline, while
 * a reset or a start from finished builds a new source.
 */
#include "RepeatTimer/timer.hpp"

#include <Dispatch/serial_queue.hpp>
#include <stdexcept>
#include <utility>

namespace zyvra::repeat_timer {

namespace {
constexpr const char* kOwnQueueLabel = "com.repeattimer.timer.queue";
}

std::string_view description(Timer::State state) {
  switch (state) {
    case Timer::State::paused:
      return "idle/paused";
    case Timer::State::running:
      return "running";
    case Timer::State::executing:
      return "executing";
    case Timer::State::finished:
      return "finished";
  }
  // Reached only by a value cast from outside the enumeration.
  return "unknown";
}

// Builds no source yet: weak_from_this yields nothing until a shared_ptr owns the timer. A null
// queue is replaced by a new serial queue with the label above.
Timer::Timer(Interval interval, Mode mode, DispatchTimeInterval tolerance,
             std::shared_ptr<dispatch::Queue> queue)
    : state_(State::paused, std::make_shared<std::mutex>()),
      mode_(mode),
      remainingIterations_(mode.countIterations()),
      interval_(interval),
      tolerance_(tolerance),
      queue_(queue ? std::move(queue) : dispatch::SerialQueue::make(kOwnQueueLabel)) {}

std::shared_ptr<Timer> Timer::make(Interval interval, Mode mode, DispatchTimeInterval tolerance,
                                   std::shared_ptr<dispatch::Queue> queue, Observer observer) {
  std::shared_ptr<Timer> timer(new Timer(interval, mode, tolerance, std::move(queue)));
  // The source's handler holds the timer weakly, so it is built once the timer is shared.
  timer->state_.sync([&](State&) { timer->timer_ = timer->configureTimer(); });
  // Added before the timer is handed out, so this observer gets the first token. An empty observer
  // takes a token too, and timeFired skips it.
  timer->observe(std::move(observer));
  return timer;
}

std::shared_ptr<Timer> Timer::once(Interval after, DispatchTimeInterval tolerance,
                                   std::shared_ptr<dispatch::Queue> queue, Observer observer) {
  auto timer = make(after, Mode::once(), tolerance, std::move(queue), std::move(observer));
  timer->start();
  return timer;
}

std::shared_ptr<Timer> Timer::every(Interval interval, std::optional<std::int64_t> count,
                                    DispatchTimeInterval tolerance,
                                    std::shared_ptr<dispatch::Queue> queue, Observer observer) {
  auto mode = count ? Mode::finite(*count) : Mode::infinite();
  auto timer = make(interval, mode, tolerance, std::move(queue), std::move(observer));
  timer->start();
  return timer;
}

Timer::~Timer() {
  std::map<ObserverToken, Observer> dropped;  // their captures die outside the locks
  state_.sync([&](State& state) {
    {
      std::lock_guard lock(fieldsMutex_);
      dropped.swap(observers_);
    }
    destroyTimer(state);
  });
}

Timer::ObserverToken Timer::observe(Observer observer) {
  std::lock_guard lock(fieldsMutex_);
  ++nextObserverID_;  // unsigned: wraps from the largest value to 0
  observers_[nextObserverID_] = std::move(observer);
  return nextObserverID_;
}

void Timer::remove(ObserverToken token) {
  Observer dropped;
  // Declared after dropped, so the lock is released first and the observer's captures are
  // destroyed outside it.
  std::lock_guard lock(fieldsMutex_);
  auto found = observers_.find(token);
  if (found == observers_.end()) return;
  dropped = std::move(found->second);
  observers_.erase(found);
}

void Timer::removeAllObservers(bool thenStop) {
  std::map<ObserverToken, Observer> dropped;
  {
    std::lock_guard lock(fieldsMutex_);
    dropped.swap(observers_);
  }
  if (thenStop) pause();
}

void Timer::start() {
  state_.sync([&](State& state) {
    switch (state) {
      case State::paused:
        resume(state);
        break;
      case State::running:
      case State::executing:
        break;
      case State::finished:
        // Changes only the state here, since a finished timer does not count as resumed. The old
        // source is then replaced, because its deadline has passed.
        suspend(state, State::paused);
        {
          std::lock_guard lock(fieldsMutex_);
          if (auto count = mode_.countIterations()) remainingIterations_ = *count;
        }
        destroyTimer(state);
        timer_ = configureTimer();
        // destroyTimer leaves the state running, but the new source starts suspended. Without this
        // line resume would return early and the new source would never run.
        state = State::paused;
        resume(state);
        break;
    }
  });
}

// Pausing a finished timer makes it paused, so the next start resumes the old source instead of
// building a new one.
void Timer::pause() {
  state_.sync([&](State& state) { suspend(state, State::paused); });
}

// Runs the observers on the calling thread and leaves the source's schedule as it is. With
// andPause the state lock is released between the two steps.
void Timer::fire(bool andPause) {
  state_.sync([&](State& state) { timeFired(state); });
  if (andPause) pause();
}

void Timer::reset(std::optional<Interval> interval, bool restart) {
  state_.sync([&](State& state) { reset(state, interval, restart); });
}

Timer::Mode Timer::mode() const {
  std::lock_guard lock(fieldsMutex_);
  return mode_;
}

// Refills the count at once, but whether the source repeats was settled when it was built and
// changes only with the next source.
void Timer::setMode(Mode mode) {
  std::lock_guard lock(fieldsMutex_);
  mode_ = mode;
  remainingIterations_ = mode.countIterations();
}

std::optional<std::int64_t> Timer::remainingIterations() const {
  std::lock_guard lock(fieldsMutex_);
  return remainingIterations_;
}

void Timer::setRemainingIterations(std::int64_t remaining) {
  std::lock_guard lock(fieldsMutex_);
  if (mode_.kind() != Mode::Kind::finite) {
    throw std::logic_error("Only a finite timer counts its remaining iterations.");
  }
  remainingIterations_ = remaining;
}

Interval Timer::interval() const {
  std::lock_guard lock(fieldsMutex_);
  return interval_;
}

// The caller holds the state lock, which guards sourceGeneration_, but not fieldsMutex_, because
// interval() and mode() take it.
std::unique_ptr<SafeDispatchSourceTimer> Timer::configureTimer() {
  auto source = SafeDispatchSourceTimer::makeSafeTimerSource(queue_);
  Interval interval = this->interval();
  Mode mode = this->mode();
  auto span = interval.dispatchInterval();
  // Fixed now, when the source is built, not when it is resumed.
  auto deadline = dispatch::now() + span;
  auto leeway = tolerance_.duration().value_or(dispatch::Nanoseconds(0));
  std::optional<dispatch::Nanoseconds> repeating;
  if (mode.kind() != Mode::Kind::once) repeating = span.duration();
  source->schedule(deadline, repeating, leeway);
  std::weak_ptr<Timer> weak = weak_from_this();
  // An event of a source that was replaced while it waited for the lock is stale: run, it
  // would fire early and suspend the new source.
  auto generation = ++sourceGeneration_;
  source->setEventHandler([weak, generation] {
    if (auto timer = weak.lock()) {
      timer->state_.sync([&](State& state) {
        if (timer->sourceGeneration_ == generation) timer->timeFired(state);
      });
    }
  });
  return source;
}

// Resumes first because dispatch forbids releasing a suspended source. This also sets a paused or
// finished state to running, so callers that go on must set the state again.
void Timer::destroyTimer(State& state) {
  resume(state);
  if (timer_) {
    timer_->setEventHandler([] {});
    timer_->cancel();
  }
  timer_.reset();
}

void Timer::timeFired(State& state) {
  state = State::executing;
  std::map<ObserverToken, Observer> snapshot;
  bool ended = false;
  {
    std::lock_guard lock(fieldsMutex_);
    // Counted before the observers run, so a timer of three shows them 2, 1 and 0.
    if (mode_.kind() == Mode::Kind::finite && remainingIterations_) --*remainingIterations_;
    // Observers added or removed during this fire take effect from the next one.
    snapshot = observers_;
    ended = mode_.kind() == Mode::Kind::once ||
            (mode_.kind() == Mode::Kind::finite && remainingIterations_ == 0);
  }
  for (auto& [token, observer] : snapshot) {
    if (observer) observer(*this);
  }
  // Otherwise the state stays executing between fires, which still counts as resumed.
  if (ended) suspend(state, State::finished);
}

void Timer::resume(State& state) {
  if (isResumed(state)) return;
  if (timer_ && timer_->suspensionCount() > 0) timer_->resume();
  state = State::running;
}

void Timer::suspend(State& state, State to) {
  // The suspension count is checked as well, because fire on a paused timer sets executing while
  // the source is still suspended, and a second suspension must not be added.
  if (isResumed(state) && timer_ && timer_->suspensionCount() == 0) timer_->suspend();
  if (to == State::paused || to == State::finished) state = to;
}

void Timer::reset(State& state, std::optional<Interval> interval, bool restart) {
  suspend(state, State::paused);
  {
    std::lock_guard lock(fieldsMutex_);
    if (auto count = mode_.countIterations()) remainingIterations_ = *count;
    if (interval) interval_ = *interval;
  }
  destroyTimer(state);
  timer_ = configureTimer();
  state = State::paused;
  if (restart) resume(state);
}

}  // namespace zyvra::repeat_timer
