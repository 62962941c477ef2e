#pragma once

// The verdict on a running tunnel from its successive relay checks: unreachable once no check
// has been answered for a while, reachable again at the next answer, and gone at once when the
// core no longer listens. Pure bookkeeping; the caller runs the checks and gives the times.

#include <chrono>
#include <string>

#include "Utils/relay_check.hpp"

namespace zyvra {

class RelayWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kUnreachableAfter{10};

  // `answeredAt`: the last answer, the connect's own check.
  RelayWatch(Clock::time_point answeredAt, Clock::duration unreachableAfter = kUnreachableAfter);

  enum class Change { none, unreachable, reachable, coreGone };
  Change note(const RelayCheckOutcome& outcome, Clock::time_point now);

  bool unreachable() const { return unreachable_; }
  // The reason of the last failure, empty after an answer.
  const std::string& lastReason() const { return lastReason_; }

 private:
  Clock::time_point answeredAt_;
  Clock::duration unreachableAfter_;
  bool unreachable_ = false;
  bool gone_ = false;
  std::string lastReason_;
};

}  // namespace zyvra
