/*
 * Converts levels to and from their lower-case names through one table. A level's numeric value is
 * its position there, so the enum and the table must keep the same order.
 */
#include "LoggerKit/level.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace zyvra::logger_kit {
namespace {
constexpr std::array<std::string_view, 6> kRawValues = {"verbose", "debug", "info",
                                                        "warning", "error", "wtf"};
}

std::string_view rawValue(Level level) { return kRawValues[static_cast<std::size_t>(level)]; }

// Matches the exact lower-case name; other text, such as "INFO", gives nullopt.
std::optional<Level> levelFromRawValue(std::string_view raw) {
  const auto it = std::find(kRawValues.begin(), kRawValues.end(), raw);
  if (it == kRawValues.end()) return std::nullopt;
  return static_cast<Level>(it - kRawValues.begin());
}

std::string upperText(Level level) {
  std::string text(rawValue(level));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace zyvra::logger_kit
