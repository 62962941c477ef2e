#pragma once

#include <chrono>
#include <string>

namespace zyvra::logger_kit {

enum class DateFormatterStyle {
  ui,        // local time "2024-05-01T13:04:05.123456", no zone
  tarvonic,  // local time "2024-05-01T13:04:05.123+02:00", or "Z" at offset 0
};

// Writes dates in one style, in the time zone that TZ names at the time of the call.
class LogDateFormatter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit LogDateFormatter(DateFormatterStyle style) : style_(style) {}
  DateFormatterStyle style() const { return style_; }
  std::string string(TimePoint date) const;

 private:
  DateFormatterStyle style_;
};

}  // namespace zyvra::logger_kit
