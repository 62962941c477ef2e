/*
 * Builds log lines as text appended to a caller's string. format_line writes the time, level,
 * target and source position, then the message through append_message and text fields through
 * append_quoted. Both walk the input by UTF-8 sequence with decode_utf8 and escape a byte that
 * starts no valid one, so bad input still gives valid UTF-8 output. Nothing here keeps state
 * between calls.
 */
#include "dravik-tracing/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>

namespace tarvonic::tracing {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `text` and its code point, or none.
std::optional<std::pair<std::size_t, char32_t>> decode_utf8(std::string_view text) {
  // The text must not be empty, as its first byte is read before any length check.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t len = 0;
  char32_t cp = 0;
  // Leads 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 only values past the
  // Unicode range, so they are refused along with stray continuation bytes.
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return std::nullopt;
  }
  return std::pair{len, cp};
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto decoded = decode_utf8(text.substr(i));
    if (!decoded) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", c);
      // Only the one bad byte is passed over, so a valid sequence right behind it is still found.
      ++i;
      continue;
    }
    auto [len, cp] = *decoded;
    if (cp >= 0x80 && cp <= 0x9f) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void append_message(std::string& out, std::string_view text) {
  const std::size_t shown = std::min(text.size(), kMaxMessageBytes);
  std::size_t i = 0;
  while (i < shown) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto decoded = decode_utf8(text.substr(i));
    // Decoding sees the whole text, so a sequence that crosses the cut is recognised but not
    // copied. Its bytes before the cut are escaped one by one and the rest are counted as left
    // out.
    if (!decoded || i + decoded->first > shown) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", c);
      ++i;
      continue;
    }
    out.append(text.substr(i, decoded->first));
    i += decoded->first;
  }
  // The count is in input bytes, not in escaped output: a message of 17000 bytes reports 616 more.
  if (shown < text.size()) {
    fmt::format_to(std::back_inserter(out), " ... ({} more bytes)", text.size() - shown);
  }
}

std::string quote_text(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// The result is a view into the argument, so it lives no longer than the text passed in.
std::string_view source_path(std::string_view file) {
#ifdef TARVONIC_SOURCE_PREFIX
  constexpr std::string_view prefix = TARVONIC_SOURCE_PREFIX;
  if (file.starts_with(prefix)) {
    file.remove_prefix(prefix.size());
    return file;
  }
#endif
  // A compiler cache may hand the compiler paths relative to the build folder, which sits
  // directly under the source tree.
  while (file.starts_with("../")) file.remove_prefix(3);
  return file;
}

void append_local_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounding down rather than toward zero keeps the milliseconds within 0 to 999 before 1970 too:
  // -1 ms becomes second -1 and 999 ms.
  auto secs = floor<seconds>(time);
  auto millis = duration_cast<milliseconds>(time - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    out += "<unknown time>";
    return;
  }
  long offset_minutes = tm.tm_gmtoff / 60;
  char sign = offset_minutes < 0 ? '-' : '+';
  // The sign is taken first, so that division and remainder work on a positive number: -12600
  // seconds is -210 minutes and prints as -03:30.
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 millis, sign, offset_minutes / 60, offset_minutes % 60);
}

void format_line(std::string& out, std::chrono::system_clock::time_point time, const Event& event) {
  append_local_time(out, time);
  fmt::format_to(std::back_inserter(out), " {:>5} {}: {}:{}: ", level_name(event.level),
                 event.target, event.file, event.line);
  append_message(out, event.message);
  if (event.fields != nullptr) {
    for (const Field& field : *event.fields) {
      out += ' ';
      out += field.name;
      out += '=';
      std::visit(
          [&](const auto& value) {
            // Text is the only kind of value that can hold blanks or quotes, so numbers and flags
            // go out bare.
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
              append_quoted(out, value);
            } else {
              fmt::format_to(std::back_inserter(out), "{}", value);
            }
          },
          field.value.storage());
    }
  }
  out += '\n';
}

}  // namespace tarvonic::tracing
