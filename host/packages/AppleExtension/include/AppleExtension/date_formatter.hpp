#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zyvra::apple_extension {

// Dates written and read by a Unicode date pattern ("yyyy-MM-dd HH:mm:ss.SSS"), in the default
// locale and time zone (TZ). A pattern that does not compile writes "" and reads nothing.
// Safe to share between threads.
class DateFormatter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit DateFormatter(std::string format);
  ~DateFormatter();
  DateFormatter(DateFormatter&&) noexcept;
  DateFormatter& operator=(DateFormatter&&) noexcept;

  const std::string& dateFormat() const { return format_; }
  std::string string(TimePoint date) const;
  std::optional<TimePoint> date(std::string_view text) const;

 private:
  struct Impl;
  std::string format_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zyvra::apple_extension
