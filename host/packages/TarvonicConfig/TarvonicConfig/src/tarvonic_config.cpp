/*
 * Translates the two enums to and from their configuration texts and implements the record's IPv6
 * and file-reading methods. Each enum has one table, searched by textOf in one direction and
 * valueOf in the other, so the two directions cannot drift apart.
 */
#include "TarvonicConfig/tarvonic_config.hpp"

#include <array>
#include <utility>

#include "TarvonicConfig/config_file.hpp"

namespace zyvra::tarvonic_config {

namespace {

// A new enumerator needs a row here and a larger array size; without a row, its text is empty and
// its name is not recognised.
constexpr std::array<std::pair<LogLevel, std::string_view>, 5> kLogLevels{{
    {LogLevel::trace, "trace"},
    {LogLevel::debug, "debug"},
    {LogLevel::info, "info"},
    {LogLevel::warn, "warn"},
    {LogLevel::error, "error"},
}};

constexpr std::array<std::pair<DNS::EnhancedMode, std::string_view>, 2> kEnhancedModes{{
    {DNS::EnhancedMode::normal, "normal"},
    {DNS::EnhancedMode::fakeIP, "fake-ip"},
}};

template <class Enum, std::size_t N>
std::string_view textOf(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
  for (const auto& [e, text] : table) {
    if (e == value) return text;
  }
  return {};
}

template <class Enum, std::size_t N>
std::optional<Enum> valueOf(const std::array<std::pair<Enum, std::string_view>, N>& table,
                            std::string_view text) {
  for (const auto& [e, t] : table) {
    if (t == text) return e;
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(LogLevel level) { return textOf(kLogLevels, level); }

std::optional<LogLevel> logLevelFromRawValue(std::string_view text) {
  return valueOf(kLogLevels, text);
}

std::string_view rawValue(DNS::EnhancedMode mode) { return textOf(kEnhancedModes, mode); }

std::optional<DNS::EnhancedMode> enhancedModeFromRawValue(std::string_view text) {
  return valueOf(kEnhancedModes, text);
}

bool TarvonicConfig::isIPv6Enabled() const {
  // An absent flag counts as off. With `ipv6` true but no `dns`, the answer is false, even right
  // after setIPv6Enabled(true).
  return ipv6.value_or(false) && dns && dns->ipv6.value_or(false);
}

void TarvonicConfig::setIPv6Enabled(bool enabled) {
  // Only these two flags change; `ipv6Switch` keeps its value.
  ipv6 = enabled;
  if (dns) dns->ipv6 = enabled;
}

Result<std::string> TarvonicConfig::configStr(const std::filesystem::path& file) {
  // The reason is dropped on purpose: every caller treats any unreadable file alike.
  auto text = readText(file, TextEncoding::utf8);
  // Callers can rely on a successful result being non-empty.
  if (!text || text->empty()) return fail(TarvonicConfigError::configNotExist);
  return text;
}

}  // namespace zyvra::tarvonic_config
