#pragma once

#include <chrono>
#include <string>

namespace tarvonic::statistic {

// A duration in the largest of s, ms, µs, ns in which it is at least 1, with exactly the
// fractional digits it needs: 2.5s, 340.012ms, 17µs, 0ns.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// Time since `since`, zero when the clock reads earlier.
std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point since);

}  // namespace tarvonic::statistic
