/*
 * Formats and parses points in time with an ICU pattern in the default locale. The constructor
 * compiles the pattern once and leaves the ICU object unset if the pattern is rejected; string()
 * and date() then return an empty result. Both hold the mutex while they use that object, so calls
 * from several threads take turns.
 */
#include "AppleExtension/date_formatter.hpp"

#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <mutex>

namespace zyvra::apple_extension {

// An ICU formatter is not safe for concurrent use, hence the lock.
struct DateFormatter::Impl {
  std::mutex mutex;
  std::unique_ptr<icu::SimpleDateFormat> format;
};

DateFormatter::DateFormatter(std::string format)
    : format_(std::move(format)), impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  auto made = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(format_),
                                                      icu::Locale::getDefault(), status);
  if (U_FAILURE(status)) return;
  // Strict parsing makes a field that is out of range, such as month 13, a failure; a lenient
  // formatter would carry it over into the next year.
  made->setLenient(false);
  impl_->format = std::move(made);
}

DateFormatter::~DateFormatter() = default;
DateFormatter::DateFormatter(DateFormatter&&) noexcept = default;
DateFormatter& DateFormatter::operator=(DateFormatter&&) noexcept = default;

std::string DateFormatter::string(TimePoint date) const {
  // impl_ is null after a move, and format is null after a rejected pattern.
  if (!impl_ || !impl_->format) return {};
  // Whole milliseconds: the finest unit a pattern shows.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch());
  icu::UnicodeString text;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->format->format(static_cast<UDate>(millis.count()), text);
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<DateFormatter::TimePoint> DateFormatter::date(std::string_view text) const {
  if (!impl_ || !impl_->format) return std::nullopt;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // parse() advances this position past what it consumed, which is how trailing text is noticed
  // below.
  icu::ParsePosition position(0);
  UDate parsed = 0;
  {
    std::lock_guard lock(impl_->mutex);
    parsed = impl_->format->parse(input, position);
  }
  // The whole text must be the date.
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length() ||
      !std::isfinite(parsed)) {
    return std::nullopt;
  }
  return TimePoint(std::chrono::milliseconds(std::llround(parsed)));
}

}  // namespace zyvra::apple_extension
