/*
 * Resumes waiting coroutines after first emptying the list, so one that waits again joins a fresh
 * list instead of changing the one being walked.
 */
#include "router/wake_list.hpp"

#include <QMetaObject>
#include <utility>

namespace appcore::router {

namespace {
void resumeAll(const std::vector<std::coroutine_handle<>>& woken) {
  for (const std::coroutine_handle<> waiter : woken) waiter.resume();
}
}  // namespace

void WakeList::wakeNow() { resumeAll(std::exchange(waiters_, {})); }

void WakeList::wakeLater(QObject* context) {
  if (waiters_.empty()) return;
  QMetaObject::invokeMethod(
      context, [woken = std::exchange(waiters_, {})] { resumeAll(woken); }, Qt::QueuedConnection);
}

}  // namespace appcore::router
