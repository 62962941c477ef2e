/*
 * Turns successive check outcomes into transitions, so a repeated failure or answer is not
 * reported again; once the core is gone, later outcomes change nothing and return none.
 */
#include "Utils/relay_watch.hpp"

namespace zyvra {

RelayWatch::RelayWatch(Clock::time_point answeredAt, Clock::duration unreachableAfter)
    : answeredAt_(answeredAt), unreachableAfter_(unreachableAfter) {}

RelayWatch::Change RelayWatch::note(const RelayCheckOutcome& outcome, Clock::time_point now) {
  if (gone_) return Change::none;
  switch (outcome.kind) {
    case RelayCheckOutcome::Kind::answered:
      answeredAt_ = now;
      lastReason_.clear();
      if (!unreachable_) return Change::none;
      unreachable_ = false;
      return Change::reachable;
    case RelayCheckOutcome::Kind::coreGone:
      gone_ = true;
      lastReason_ = outcome.reason;
      return Change::coreGone;
    case RelayCheckOutcome::Kind::relayFailed:
      lastReason_ = outcome.reason;
      // With the default 10 s, a failure 9 s after the last answer returns none, and one at 10 s
      // returns unreachable.
      if (unreachable_ || now - answeredAt_ < unreachableAfter_) return Change::none;
      unreachable_ = true;
      return Change::unreachable;
  }
  return Change::none;
}

}  // namespace zyvra
