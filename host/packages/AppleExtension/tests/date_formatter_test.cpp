#include "AppleExtension/date_formatter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zyvra::apple_extension {
namespace {

using namespace std::chrono;

TEST(DateFormatter, WritesAndReadsItsPattern) {
  // ICU takes its default zone from TZ when first asked; every test here wants UTC.
  ::setenv("TZ", "UTC", 1);
  const DateFormatter formatter("yyyy-MM-dd HH:mm:ss.SSS");
  const system_clock::time_point moment = sys_days{2024y / 2 / 29} + 13h + 5min + 9s + 42ms;
  EXPECT_EQ(formatter.dateFormat(), "yyyy-MM-dd HH:mm:ss.SSS");
  EXPECT_EQ(formatter.string(moment), "2024-02-29 13:05:09.042");
  EXPECT_EQ(formatter.date("2024-02-29 13:05:09.042"), moment);
  EXPECT_EQ(formatter.date("2024-02-30 13:05:09.042"), std::nullopt);  // not lenient
  EXPECT_EQ(formatter.date("2024-02-29 13:05:09.042 tail"), std::nullopt);
  EXPECT_EQ(formatter.date("yesterday"), std::nullopt);
}

}  // namespace
}  // namespace zyvra::apple_extension
