/*
 * Turns a TarvonicConfig into a toml++ table, mirroring the decoder. The record overload of encode
 * walks the key table and calls the overload that fits each set member, so lists and nested
 * records recurse. The path argument serves only error messages, and the overloads that can't fail
 * ignore it. The first failure ends the walk and no partial table is returned.
 */
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "TarvonicConfig/config_keys.hpp"
#include "config_coding.hpp"

namespace zyvra::tarvonic_config {

namespace {

std::string childPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

Result<toml::value<bool>> encode(bool value, const std::string&) {
  return toml::value<bool>(value);
}

Result<toml::value<std::string>> encode(const std::string& value, const std::string&) {
  return toml::value<std::string>(value);
}

// TOML integers end at 2^63 - 1, so only an unsigned 64-bit value can be too large. For narrower
// types the check is compiled out, because the widening cast always fits.
template <class T>
requires std::is_integral_v<T> Result<toml::value<std::int64_t>> encode(T value,
                                                                        const std::string& path) {
  constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
    if (value > static_cast<std::uint64_t>(kLargest)) {
      return fail(EncodingError{
          path, fmt::format("{} is above the largest TOML integer {}", value, kLargest)});
    }
  }
  return toml::value<std::int64_t>(static_cast<std::int64_t>(value));
}

Result<toml::value<std::string>> encode(LogLevel value, const std::string&) {
  return toml::value<std::string>(std::string(rawValue(value)));
}

Result<toml::value<std::string>> encode(DNS::EnhancedMode value, const std::string&) {
  return toml::value<std::string>(std::string(rawValue(value)));
}

// The core's own form of a span.
Result<toml::table> encode(const Duration& value, const std::string& path) {
  auto secs = encode(value.secs, childPath(path, "secs"));
  if (!secs) return std::unexpected(secs.error());
  // A 32-bit nanos always fits the signed 64-bit integer, so it needs no check, unlike secs.
  return toml::table{{"secs", std::move(*secs)}, {"nanos", static_cast<std::int64_t>(value.nanos)}};
}

// Declared before the list overload, which calls it for lists of records; its own body in turn
// calls the list overload for list fields.
template <KeyedRecord R>
Result<toml::table> encode(const R& record, const std::string& path);

template <class T>
Result<toml::array> encode(const std::vector<T>& list, const std::string& path) {
  toml::array array;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto element = encode(list[i], fmt::format("{}[{}]", path, i));
    if (!element) return std::unexpected(element.error());
    array.push_back(std::move(*element));
  }
  return array;
}

template <KeyedRecord R>
Result<toml::table> encode(const R& record, const std::string& path) {
  toml::table table;
  std::optional<Failure> first;
  forEachField<R>([&](const auto& field) {
    const auto& member = record.*(field.member);
    // Tests whether the optional is set, not its value: a field holding false, 0 or an empty list
    // is still written.
    if (!member) return true;
    auto value = encode(*member, childPath(path, field.key));
    if (!value) {
      first = value.error();
      return false;
    }
    table.insert_or_assign(field.key, std::move(*value));
    return true;
  });
  if (first) return fail(std::move(*first));
  return table;
}

}  // namespace

Result<toml::table> encodeConfig(const TarvonicConfig& config) { return encode(config, ""); }

}  // namespace zyvra::tarvonic_config
