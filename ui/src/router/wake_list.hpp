#pragma once

// Coroutines waiting for their owner's next wake, resumed by the owner itself, each exactly once:
//
//   co_await closedWaiters_.next();   // in the waiting coroutine
//   closedWaiters_.wakeLater(this);   // where the awaited thing happens
//
// A signal's awaiter cannot promise that: a second emission queued before the first was delivered
// still reaches the awaiter after its coroutine went on and freed it.

#include <QObject>
#include <coroutine>
#include <vector>

namespace appcore::router {

class WakeList {
 public:
  struct Next {
    WakeList* list;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) { list->waiters_.push_back(waiter); }
    void await_resume() const noexcept {}
  };

  // Suspends the awaiting coroutine until a wake.
  Next next() { return Next{this}; }
  bool empty() const { return waiters_.empty(); }
  // Resumes every coroutine that waits now, here; those that wait again stay for the next wake.
  void wakeNow();
  // The same from `context`'s loop, for the coroutines that wait now, not those that come later;
  // nothing is resumed once `context` is gone.
  void wakeLater(QObject* context);

 private:
  std::vector<std::coroutine_handle<>> waiters_;
};

}  // namespace appcore::router
