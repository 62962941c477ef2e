/*
 * Measures elapsed time on the steady clock and prints it in the largest unit that gives at least
 * 1. The printing uses integers throughout, so no digit is lost to rounding.
 */
#include "statistic/elapsed.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tarvonic::statistic {

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  struct Unit {
    std::uint64_t ns;
    int digits;  // fractional digits that a whole nanosecond count needs in this unit
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  // A negative duration prints as zero.
  const std::uint64_t ns = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
  for (const Unit& unit : kUnits) {
    if (ns < unit.ns && unit.ns != 1) continue;
    std::string out = fmt::format("{}", ns / unit.ns);
    if (std::uint64_t frac = ns % unit.ns; frac != 0) {
      // The remainder is padded to the unit's full width before trailing zeros go: 17001 ns leaves
      // 1, padded to 001, giving 17.001µs, while 1500000 ns leaves 500000, cut to 5, giving 1.5ms.
      std::string digits = fmt::format("{:0{}}", frac, unit.digits);
      digits.erase(digits.find_last_not_of('0') + 1);
      out += '.';
      out += digits;
    }
    return out + unit.name;
  }
  return "0ns";
}

std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point since) {
  auto now = std::chrono::steady_clock::now();
  if (now <= since) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - since);
}

}  // namespace tarvonic::statistic
