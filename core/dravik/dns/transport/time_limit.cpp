/*
 * Turns time limits and stray exceptions into the text and error values that failed exchanges
 * report.
 */
#include "dravik/dns/transport/time_limit.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace tarvonic::dns::transport {

namespace {
// Whole units, then the fraction without trailing zeros: 2500ms -> "2.5s".
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t divisor,
                    std::string_view unit) {
  std::string out = fmt::format("{}", whole);
  if (fraction != 0) {
    out.push_back('.');
    // Each pass emits one digit, leading zeros included: 1.05s has fraction 50000000, so 100000000
    // gives 0, 10000000 gives 5, and the zero remainder ends the loop.
    for (std::uint64_t d = divisor / 10; d > 0 && fraction != 0; d /= 10) {
      out.push_back(static_cast<char>('0' + fraction / d));
      fraction %= d;
    }
  }
  out += unit;
  return out;
}
}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  // Negative durations count as zero and print "0ns"; a plain cast would wrap to a huge value.
  auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000)
    return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000, "µs");
  return fmt::format("{}ns", ns);
}

Error escaped_error(const std::exception_ptr& e) {
  try {
    // `e` must not be null, as rethrowing a null exception_ptr is undefined.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(ErrorKind::Other, fmt::format("unexpected failure: {}", ex.what()));
  } catch (...) {
    return Error(ErrorKind::Other, "unexpected failure");
  }
}

}  // namespace tarvonic::dns::transport
