/*
 * Coerces JSON values by way of text: textForm writes a value out, and the parse functions read
 * that text as an integer, a real or a point in time, so 5 and "5" take the same path. The number
 * readers return none for text they do not accept, while truncateReal and parseDateTime throw
 * ConvertError. JsonConvert::convert catches that error and passes one line, with the stack from
 * currentStackTrace, to debugPrint. The sink behind debugPrint is shared by the whole process, and
 * setDebugSink swaps it.
 */
#include "entities/json_convert.hpp"

#include <execinfo.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

namespace appcore::entities {
namespace {

// Returned by reference so that setDebugSink can replace the one shared sink in place.
DebugSink& debug_sink() {
  static DebugSink sink = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  return sink;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads `count` digits at `pos` of `text`.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  // This bounds check lets parseDateTime advance its position past the end of the text and still
  // get none here.
  if (pos + count > text.size()) return std::nullopt;
  const auto part = text.substr(pos, count);
  if (!all_digits(part)) return std::nullopt;
  int value = 0;
  std::from_chars(part.data(), part.data() + part.size(), value);
  return value;
}

[[noreturn]] void invalid_date(std::string_view text) {
  throw ConvertError("Invalid date format " + std::string(text));
}

}  // namespace

std::string textForm(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // Spelled out because fmt would write "nan" and "inf", which parseReal does not accept.
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      // Whole values below 1e21 print in full with ".0"; the rest in the shortest exact form.
      if (std::trunc(d) == d && std::fabs(d) < 1e21) return fmt::format("{:.1f}", d);
      return fmt::format("{}", d);
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "null";
    default:
      return value.dump();
  }
}

// Returns none on overflow too. For 9223372036854775808, convert to an integer then falls back to
// parseReal, and truncateReal throws because 2^63 does not fit.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  const bool signed_text = text.starts_with('+') || text.starts_with('-');
  if (!all_digits(signed_text ? text.substr(1) : text)) return std::nullopt;
  // from_chars accepts a leading minus but not a plus, so the plus has to go first.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseReal(std::string_view text) {
  // The only spellings of the non-finite reals that the text form writes and reads.
  if (text == "NaN") return std::nan("");
  if (text == "Infinity" || text == "+Infinity") return HUGE_VAL;
  if (text == "-Infinity") return -HUGE_VAL;
  // One sign at most; the parser below reads "-" itself.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // Without this, "+-5" would lose its plus and read as -5.
  if (plus && text.starts_with('-')) return std::nullopt;
  // The character filter keeps out words such as "inf" and "nan", which from_chars would otherwise
  // accept.
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars sets end past the matched number even when it is out of range, so leftovers are
  // rejected first: "1.2.3" stops at ".3" and gives none.
  if (end != text.data() + text.size()) return std::nullopt;
  // Out of range: too large reads as infinity, too small as zero, as a double parser rounds.
  if (ec == std::errc::result_out_of_range) {
    const auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
    if (tiny) return 0.0;
    return text.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::int64_t truncateReal(double value) {
  if (!std::isfinite(value)) {
    throw ConvertError("Unsupported operation: " + textForm(Json(value)) + ".toInt()");
  }
  const double whole = std::trunc(value);
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) {
    throw ConvertError(textForm(Json(value)) + " does not fit a 64-bit integer");
  }
  // The range check above must come first, since casting a double that does not fit is undefined
  // behaviour. -2.7 becomes -2.
  return static_cast<std::int64_t>(whole);
}

DateTime parseDateTime(std::string_view text) {
  // YYYY-MM-DD or YYYYMMDD, then optionally [T ]HH[:]MM[[:]SS[.fraction]] and Z or +-HH[[:]MM].
  const auto year = digits_at(text, 0, 4);
  if (!year) invalid_date(text);
  std::size_t pos = 4;
  const bool dashed = pos < text.size() && text[pos] == '-';
  if (dashed) ++pos;
  const auto month = digits_at(text, pos, 2);
  pos += 2;
  // The first dash decides the style for the whole date, so "2024-0115" is rejected.
  if (dashed && (pos >= text.size() || text[pos] != '-')) invalid_date(text);
  if (dashed) ++pos;
  const auto day = digits_at(text, pos, 2);
  pos += 2;
  if (!month || !day) invalid_date(text);
  const std::chrono::year_month_day ymd{std::chrono::year(*year),
                                        std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days the calendar lacks, such as 30 February, which the digit checks let through.
  if (!ymd.ok()) invalid_date(text);

  std::chrono::microseconds of_day{0};
  std::optional<std::chrono::minutes> offset;
  // A date alone skips this block and means midnight local time.
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') invalid_date(text);
    ++pos;
    const auto hour = digits_at(text, pos, 2);
    pos += 2;
    if (pos < text.size() && text[pos] == ':') ++pos;
    const auto minute = digits_at(text, pos, 2);
    pos += 2;
    int second = 0;
    std::int64_t micros = 0;
    if (!hour || !minute || *hour > 23 || *minute > 59) invalid_date(text);
    // A digit directly after the minutes starts the seconds of the compact form, as in "103045".
    if (pos < text.size() &&
        (text[pos] == ':' || std::isdigit(static_cast<unsigned char>(text[pos])))) {
      if (text[pos] == ':') ++pos;
      const auto s = digits_at(text, pos, 2);
      if (!s || *s > 59) invalid_date(text);
      second = *s;
      pos += 2;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        std::int64_t scale = 100000;
        const std::size_t start = pos;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
          // ".25" adds 2 * 100000 and 5 * 10000, giving 250000 microseconds. After six digits the
          // scale is 0, so further digits are consumed but dropped.
          micros += (text[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) invalid_date(text);
      }
    }
    of_day = std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
             std::chrono::seconds(second) + std::chrono::microseconds(micros);
    if (pos < text.size()) {
      if (text[pos] == 'Z' || text[pos] == 'z') {
        offset = std::chrono::minutes(0);
        ++pos;
      } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        const auto oh = digits_at(text, pos, 2);
        pos += 2;
        if (pos < text.size() && text[pos] == ':') ++pos;
        const auto om = pos < text.size() ? digits_at(text, pos, 2) : std::optional<int>(0);
        if (pos < text.size()) pos += 2;
        if (!oh || !om) invalid_date(text);
        // "+05:30" gives 330 minutes and "-03" gives -180.
        offset = std::chrono::minutes(sign * (*oh * 60 + *om));
      }
    }
    // Every character must have been consumed, so "2024-01-15 10:30 PM" fails here.
    if (pos != text.size()) invalid_date(text);
  }

  const auto civil = std::chrono::sys_days(ymd) + of_day;
  // The offset is subtracted to reach UTC: 10:00+05:30 becomes 04:30. The result counts as UTC
  // whatever offset was written.
  if (offset) return DateTime{civil - *offset, true};
  // No zone: the civil time is local; mktime knows this machine's offset at that moment.
  std::tm tm{};
  // Rounding down rather than toward zero keeps the remainder non-negative for times before 1970.
  // mktime works in whole seconds, so that remainder is added back at the end.
  const auto secs = std::chrono::floor<std::chrono::seconds>(civil);
  const std::time_t as_utc = std::chrono::system_clock::to_time_t(secs);
  // Splitting the civil time as if it were UTC only recovers the written fields, which mktime then
  // reads as local time.
  gmtime_r(&as_utc, &tm);
  // A negative value makes mktime work out itself whether daylight saving time applies.
  tm.tm_isdst = -1;
  const std::time_t local = std::mktime(&tm);
  return DateTime{std::chrono::time_point_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::from_time_t(local)) +
                      (civil - secs),
                  false};
}

// The returned sink lets a caller restore it later. An empty sink is allowed and silences
// debugPrint.
DebugSink setDebugSink(DebugSink sink) {
  DebugSink previous = std::move(debug_sink());
  debug_sink() = std::move(sink);
  return previous;
}

void debugPrint(const std::string& line) {
  if (debug_sink()) debug_sink()(line);
}

std::string currentStackTrace() {
  void* frames[32];
  const int count = ::backtrace(frames, 32);
  // backtrace_symbols allocates a single block holding the array and its strings, so one free
  // releases everything. It returns null on failure, and the loop then prints raw addresses.
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, count),
                                                     &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    if (!out.empty()) out += ' ';
    // Numbering is shifted by one so that the caller is #0.
    out += fmt::format("#{} {}", i - 1, names ? names.get()[i] : fmt::format("{}", frames[i]));
  }
  return out;
}

// Initialisation of a local static is thread-safe, so concurrent first calls still build a single
// registry.
const JsonConvert& jsonConvert() {
  static const JsonConvert instance;
  return instance;
}

}  // namespace appcore::entities
