/*
 * Decides whether a tap runs, by the time since the last tap or by a flag held while a coroutine
 * works.
 */
#include "components/tap_guards.hpp"

namespace appcore::components {
namespace {
QCoro::Task<void> runBusy(std::shared_ptr<bool> busy, BusyGuard::Action action) {
  // Clears the flag on a normal end and on a throw alike.
  struct Release {
    std::shared_ptr<bool> flag;
    ~Release() { *flag = false; }
  } release{busy};
  auto task = action();
  co_await std::move(task);
}
}  // namespace

bool TapThrottle::tap(Timing::TimePoint now) {
  const bool runs = !lastTap_ || now - *lastTap_ >= kQuiet;
  lastTap_ = now;
  return runs;
}

bool BusyGuard::run(Action action) {
  if (*busy_) return false;
  *busy_ = true;
  detach(runBusy(busy_, std::move(action)));
  return true;
}

}  // namespace appcore::components
