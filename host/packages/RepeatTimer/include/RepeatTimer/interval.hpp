#pragma once

// The repeating timer package. Link the `RepeatTimer` target and include
// <RepeatTimer/timer.hpp>, <RepeatTimer/debouncer.hpp>, <RepeatTimer/throttler.hpp>.

#include <Dispatch/time.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zyvra::repeat_timer {

using dispatch::DispatchTimeInterval;

// A duration in one of seven units, scheduled as a DispatchTimeInterval.
class Interval {
 public:
  enum class Unit { nanoseconds, microseconds, milliseconds, minutes, seconds, hours, days };

  static Interval nanoseconds(std::int64_t count) { return Interval(Unit::nanoseconds, count); }
  static Interval microseconds(std::int64_t count) { return Interval(Unit::microseconds, count); }
  static Interval milliseconds(std::int64_t count) { return Interval(Unit::milliseconds, count); }
  static Interval minutes(std::int64_t count) { return Interval(Unit::minutes, count); }
  static Interval seconds(double value) { return Interval(value); }
  static Interval hours(std::int64_t count) { return Interval(Unit::hours, count); }
  static Interval days(std::int64_t count) { return Interval(Unit::days, count); }

  Unit unit() const { return unit_; }

  // Minutes, hours and days become seconds; seconds become whole milliseconds (the
  // fraction dropped). A count or value that does not fit becomes `never`.
  DispatchTimeInterval dispatchInterval() const;

  // Equal when they schedule the same span (2 minutes equal 120.0 seconds).
  friend bool operator==(const Interval& a, const Interval& b) {
    return a.dispatchInterval() == b.dispatchInterval();
  }

 private:
  Interval(Unit unit, std::int64_t count) : unit_(unit), count_(count) {}
  explicit Interval(double seconds) : unit_(Unit::seconds), seconds_(seconds) {}

  Unit unit_;
  std::int64_t count_ = 0;
  double seconds_ = 0;
};

}  // namespace zyvra::repeat_timer

// Hashes what is scheduled, so that equal intervals hash equal.
template <>
struct std::hash<zyvra::repeat_timer::Interval> {
  std::size_t operator()(const zyvra::repeat_timer::Interval& interval) const noexcept {
    return std::hash<zyvra::dispatch::DispatchTimeInterval>()(interval.dispatchInterval());
  }
};
