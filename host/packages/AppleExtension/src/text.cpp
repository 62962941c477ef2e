/*
 * Handles UTF-8 text by user-perceived characters, so that an accented letter counts as one
 * however it is encoded. graphemes() splits the text with ICU, and the functions for length, ends
 * and search work on its pieces. The IPv4 check stands apart and matches the raw bytes against a
 * pattern.
 */
#include "AppleExtension/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>
#include <regex>
#include <vector>

namespace zyvra::apple_extension {
namespace {

// Each part runs from 0 to 255 without leading zeros: 249 matches 2[0-4][0-9], while 256 and 01
// match no alternative.
constexpr char kIPv4Pattern[] =
    "^(([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\\.){3}"
    "([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])$";

// The text's characters as UTF-16 pieces, in order.
std::vector<icu::UnicodeString> graphemes(std::string_view text) {
  std::vector<icu::UnicodeString> result;
  const icu::UnicodeString whole = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks) return result;
  breaks->setText(whole);
  // Each piece spans two neighbouring boundaries. For e, U+0301, x the boundaries are 0, 2 and 3,
  // which gives two pieces.
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) {
    result.emplace_back(whole, start, end - start);
    start = end;
  }
  return result;
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Brings both spellings of a character to one form, so that e followed by U+0301 equals U+00E9. If
// ICU fails, the text is used as it stands.
icu::UnicodeString composed(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out = nfc->normalize(text, status);
  return U_FAILURE(status) ? text : out;
}

}  // namespace

bool isValidIPv4(std::string_view text) {
  static const std::regex pattern(kIPv4Pattern);
  return std::regex_search(text.begin(), text.end(), pattern);
}

std::size_t length(std::string_view text) { return graphemes(text).size(); }

std::optional<std::string> firstChar(std::string_view text) {
  auto chars = graphemes(text);
  if (chars.empty()) return std::nullopt;
  return toUtf8(chars.front());
}

std::optional<std::string> lastChar(std::string_view text) {
  auto chars = graphemes(text);
  if (chars.empty()) return std::nullopt;
  return toUtf8(chars.back());
}

std::optional<std::size_t> find(std::string_view text, std::string_view character) {
  const icu::UnicodeString wanted = composed(icu::UnicodeString::fromUTF8(
      icu::StringPiece(character.data(), static_cast<int32_t>(character.size()))));
  auto chars = graphemes(text);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // The result counts characters, not bytes. An empty search text matches nothing, because no
    // piece is empty.
    if (composed(chars[i]) == wanted) return i;
  }
  return std::nullopt;
}

}  // namespace zyvra::apple_extension
