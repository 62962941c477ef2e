/*
 * Pins down interval equality, hashing and saturating addition. Intervals compare by the time they
 * span, not by unit, and whatever does not fit in 64-bit nanoseconds counts as never.
 */
#include "Dispatch/time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zyvra::dispatch {
namespace {

using I = DispatchTimeInterval;

TEST(DispatchTimeIntervalTest, EqualWhenTheySpanTheSameTime) {
  EXPECT_EQ(I::seconds(120), I::milliseconds(120000));
  EXPECT_EQ(I::microseconds(1), I::nanoseconds(1000));
  EXPECT_NE(I::seconds(1), I::milliseconds(999));
  EXPECT_EQ(I::never(), I::never());
  // The largest finite span is still a real duration, so it must differ from never.
  EXPECT_NE(I::never(), I::nanoseconds(std::numeric_limits<std::int64_t>::max()));
  std::hash<I> hash;
  EXPECT_EQ(hash(I::seconds(120)), hash(I::milliseconds(120000)));
  // This count overflows when converted, so it equals never and must hash alike.
  EXPECT_EQ(hash(I::never()), hash(I::seconds(std::numeric_limits<std::int64_t>::max())));
}

TEST(DispatchTimeIntervalTest, AnOverflowingCountNeverElapses) {
  // About 9.2 * 10^17 seconds, while nanoseconds in 64 bits reach only about 9.2 * 10^9 seconds.
  auto huge = I::seconds(std::numeric_limits<std::int64_t>::max() / 10);
  EXPECT_TRUE(huge.isNever());
  EXPECT_EQ(huge, I::never());
  EXPECT_EQ(now() + huge, kDistantFuture);
}

TEST(DispatchTimeIntervalTest, AddingSaturatesAndNeverMeansTheFarFuture) {
  auto base = now();
  EXPECT_EQ(base + I::milliseconds(5), base + std::chrono::milliseconds(5));
  EXPECT_EQ(base + I::never(), kDistantFuture);
  // The far future absorbs any interval.
  EXPECT_EQ(kDistantFuture + I::seconds(1), kDistantFuture);
  EXPECT_EQ(
      TimePoint(Nanoseconds(std::numeric_limits<std::int64_t>::max() - 5)) + I::nanoseconds(10),
      kDistantFuture);
}

}  // namespace
}  // namespace zyvra::dispatch
