/*
 * Formats a time point in local time: the ui style has six fraction digits and no zone, the other
 * has three and ends in Z or an offset.
 */
#include "LoggerKit/log_date_formatter.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace zyvra::logger_kit {

std::string LogDateFormatter::string(TimePoint date) const {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(date.time_since_epoch()).count();
  // Floor, so a date before 1970 still counts its fraction forward from its second.
  auto seconds = micros / 1000000;
  auto fraction = micros % 1000000;
  // One microsecond before 1970 divides into second 0 and fraction -1, which becomes second -1 and
  // fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  ::tzset();
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (style_ == DateFormatterStyle::ui) return text + fmt::format(".{:06}", fraction);
  text += fmt::format(".{:03}", fraction / 1000);
  if (tm.tm_gmtoff == 0) return text + "Z";
  // The sign is written apart from the digits: -12600 seconds gives -03:30.
  const long offset = std::labs(tm.tm_gmtoff);
  return text + fmt::format("{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+', offset / 3600,
                            offset % 3600 / 60);
}

}  // namespace zyvra::logger_kit
