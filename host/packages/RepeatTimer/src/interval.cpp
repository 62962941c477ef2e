/*
 * Turns an Interval into the span that gets scheduled, with never standing for whatever does not
 * fit in 64 bits.
 */
#include "RepeatTimer/interval.hpp"

#include <cmath>

namespace zyvra::repeat_timer {

namespace {

// 2 minutes come as count 2 and factor 60 and give 120 seconds; a product out of range in either
// direction gives never instead of wrapping.
DispatchTimeInterval secondsTimes(std::int64_t count, std::int64_t factor) {
  std::int64_t seconds = 0;
  if (__builtin_mul_overflow(count, factor, &seconds)) return DispatchTimeInterval::never();
  return DispatchTimeInterval::seconds(seconds);
}

// 2^63 as a double: the first value past the largest signed 64-bit count.
constexpr double kInt64Bound = 9223372036854775808.0;

}  // namespace

DispatchTimeInterval Interval::dispatchInterval() const {
  switch (unit_) {
    case Unit::nanoseconds:
      return DispatchTimeInterval::nanoseconds(count_);
    case Unit::microseconds:
      return DispatchTimeInterval::microseconds(count_);
    case Unit::milliseconds:
      return DispatchTimeInterval::milliseconds(count_);
    case Unit::minutes:
      return secondsTimes(count_, 60);
    case Unit::hours:
      return secondsTimes(count_, 3600);
    case Unit::days:
      return secondsTimes(count_, 86400);
    case Unit::seconds:
      break;
  }
  // 0.0019 seconds give 1.9, cut to 1 ms. The range test must come before the cast, which is
  // undefined for NaN, infinity and values outside 64 bits; -2^63 itself still fits.
  double ms = std::trunc(seconds_ * 1000.0);
  if (!std::isfinite(ms) || ms >= kInt64Bound || ms < -kInt64Bound) {
    return DispatchTimeInterval::never();
  }
  return DispatchTimeInterval::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace zyvra::repeat_timer
