#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "dravik-tracing/log.hpp"

namespace tarvonic::tracing {

// Text in double quotes; quotes, backslashes, control characters and bytes that aren't UTF-8
// are written as backslash escapes.
void append_quoted(std::string& out, std::string_view text);
std::string quote_text(std::string_view text);

// A message longer than this is cut, with a note of how much was left out.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;

// A message as a log line carries it: bytes that are not UTF-8 (which clients can put into
// a message) are written as "\xNN", and the message is cut at `kMaxMessageBytes`.
void append_message(std::string& out, std::string_view text);

// RFC 3339 local time with milliseconds and a numeric offset (never "Z"), such as
// "2024-03-09T09:05:03.007+01:00"; "<unknown time>" when the time can't be converted.
void append_local_time(std::string& out, std::chrono::system_clock::time_point time);

// `file` relative to the source tree when it lies inside it.
std::string_view source_path(std::string_view file);

struct Event {
  Level level;
  std::string_view target;
  std::string_view file;
  int line;
  std::string_view message;
  const Fields* fields = nullptr;
};

// One whole log line, line feed included, appended to `out`.
void format_line(std::string& out, std::chrono::system_clock::time_point time, const Event& event);

}  // namespace tarvonic::tracing
