#pragma once

#include <Dispatch/queue.hpp>
#include <Dispatch/time.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "RepeatTimer/interval.hpp"

namespace zyvra::repeat_timer {

// Runs a callback at most once per window counted from its last run, as work scheduled on
// a queue; of a burst of calls only the last one's run happens. `deferred` waits a window
// after a call; `fixed` runs a call made while another waits at once. `immediateFire` lets
// a call with nothing pending run at once.
class Throttler {
 public:
  enum class Mode { fixed, deferred };

  // Without a queue the callback runs on the global queue of class background.
  Throttler(Interval time, std::shared_ptr<dispatch::Queue> queue, Mode mode, bool immediateFire,
            std::function<void()> callback);
  Throttler(const Throttler&) = delete;
  Throttler& operator=(const Throttler&) = delete;

  void call();

  bool immediateFire() const;
  void setImmediateFire(bool immediateFire);
  Mode mode() const;
  void setMode(Mode mode);
  DispatchTimeInterval throttle() const;
  void setThrottle(DispatchTimeInterval throttle);
  const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

 private:
  struct Shared;
  // The pair labelled now and evaluated: the time of the call and the time to run.
  static std::pair<dispatch::TimePoint, dispatch::TimePoint> evaluateDispatchTime(
      const Shared& shared);

  const std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zyvra::repeat_timer
