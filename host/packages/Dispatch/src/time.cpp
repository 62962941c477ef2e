/*
 * Converts intervals to nanoseconds and adds them to time points, saturating where 64 bits run
 * out. An empty duration stands for never.
 */
#include "Dispatch/time.hpp"

#include <type_traits>

namespace zyvra::dispatch {

static_assert(std::is_same_v<Clock::duration, Nanoseconds>, "deadlines are kept in nanoseconds");

std::optional<Nanoseconds> DispatchTimeInterval::duration() const {
  std::int64_t factor = 1;
  switch (unit_) {
    case Unit::seconds:
      factor = 1'000'000'000;
      break;
    case Unit::milliseconds:
      factor = 1'000'000;
      break;
    case Unit::microseconds:
      factor = 1'000;
      break;
    case Unit::nanoseconds:
      break;
    case Unit::never:
      return std::nullopt;
  }
  std::int64_t ns = 0;
  // Too large a count becomes never: 10 billion seconds would need 10^19 ns, above the limit of
  // about 9.22 * 10^18.
  if (__builtin_mul_overflow(count_, factor, &ns)) return std::nullopt;
  return Nanoseconds(ns);
}

TimePoint operator+(TimePoint time, const DispatchTimeInterval& interval) {
  auto span = interval.duration();
  if (!span || time == kDistantFuture) return kDistantFuture;
  auto base = time.time_since_epoch().count();
  Clock::rep sum = 0;
  // The sign of the span picks the end to clamp to, so a negative overflow lands on the earliest
  // time.
  if (__builtin_add_overflow(base, span->count(), &sum)) {
    return span->count() > 0 ? kDistantFuture : TimePoint::min();
  }
  return TimePoint(Clock::duration(sum));
}

}  // namespace zyvra::dispatch
