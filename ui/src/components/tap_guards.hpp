#pragma once

// The two tap guards of the shared buttons: the rounded button ignores a tap that follows the
// previous tap within a second; the busy tap area ignores taps while its action runs.

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "components/timing.hpp"

namespace appcore::components {

class TapThrottle {
 public:
  static constexpr Timing::Duration kQuiet{1000};

  // True when the tap should run; every tap, run or not, restarts the quiet second. A new
  // throttle lets its first tap through.
  bool tap(Timing::TimePoint now);
  bool tap() { return tap(Timing::current().now()); }

 private:
  std::optional<Timing::TimePoint> lastTap_;
};

class BusyGuard {
 public:
  using Action = std::function<QCoro::Task<void>()>;

  BusyGuard() : busy_(std::make_shared<bool>(false)) {}
  // Starts the action unless one is running; false when the tap was ignored. A failure of the
  // action ends the busy time and goes on to the unhandled-failure handler.
  bool run(Action action);
  bool busy() const { return *busy_; }

 private:
  std::shared_ptr<bool> busy_;  // shared with the running action, which may outlive the guard
};

}  // namespace appcore::components
