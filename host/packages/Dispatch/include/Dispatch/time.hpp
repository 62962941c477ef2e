#pragma once

// The dispatch layer of the host packages: serial queues, one pool behind every global queue,
// the main queue, work items, run-after and timer sources, all on steady_clock.
// Other packages link the `Dispatch` target and include its headers as <Dispatch/name.hpp>.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace zyvra::dispatch {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Nanoseconds = std::chrono::nanoseconds;

inline TimePoint now() { return Clock::now(); }

// A span of time in one unit, or the span that never elapses.
class DispatchTimeInterval {
 public:
  enum class Unit { seconds, milliseconds, microseconds, nanoseconds, never };

  static DispatchTimeInterval seconds(std::int64_t count) { return {Unit::seconds, count}; }
  static DispatchTimeInterval milliseconds(std::int64_t count) {
    return {Unit::milliseconds, count};
  }
  static DispatchTimeInterval microseconds(std::int64_t count) {
    return {Unit::microseconds, count};
  }
  static DispatchTimeInterval nanoseconds(std::int64_t count) { return {Unit::nanoseconds, count}; }
  static DispatchTimeInterval never() { return {Unit::never, 0}; }

  Unit unit() const { return unit_; }
  std::int64_t count() const { return count_; }

  // The span in nanoseconds; none for `never` and for a count whose nanoseconds overflow.
  std::optional<Nanoseconds> duration() const;
  bool isNever() const { return !duration().has_value(); }

  // Equal when they span the same time, whatever the units (120 s equals 120000 ms).
  friend bool operator==(const DispatchTimeInterval& a, const DispatchTimeInterval& b) {
    return a.duration() == b.duration();
  }

 private:
  DispatchTimeInterval(Unit unit, std::int64_t count) : unit_(unit), count_(count) {}

  Unit unit_;
  std::int64_t count_;
};

// `time` moved by `interval`; saturates at the far future (and for `never`).
TimePoint operator+(TimePoint time, const DispatchTimeInterval& interval);

// The far future: what a deadline of `never` becomes.
inline constexpr TimePoint kDistantFuture = TimePoint::max();

}  // namespace zyvra::dispatch

// Hashes the time spanned, so that equal intervals hash equal whatever their units.
template <>
struct std::hash<zyvra::dispatch::DispatchTimeInterval> {
  std::size_t operator()(const zyvra::dispatch::DispatchTimeInterval& interval) const noexcept {
    auto span = interval.duration();
    return span ? std::hash<std::int64_t>()(span->count()) : 0x6e65766572;  // "never"
  }
};
