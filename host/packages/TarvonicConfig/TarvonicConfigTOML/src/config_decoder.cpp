/*
 * Turns a parsed toml++ table into a TarvonicConfig, or into the first DecodingError met.
 * decodeRecord walks a record's key table and, for each key present, picks a decode overload by
 * the Tag of the field's type; lists, nested records and durations recurse from there. The path
 * grows on the way down, so an error names the exact place of the bad value. decodeConfig starts
 * the walk at the root and then adds a check that spans several fields of a proxy.
 */
#include <fmt/format.h>

#include <cmath>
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

// The core's own words for an enhanced mode it does not load.
constexpr std::string_view kEnhancedModeRefused =
    "dns enhanced mode deserialisation error :provided string was not `normal` or `fake-ip`";
constexpr std::string_view kDurationShape = "table { secs, nanos } or float of seconds";
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Carries the wanted type as an argument, since overloads can't differ by return type alone. Being
// declared here, it also lets the templates below find decode overloads that are declared after
// them.
template <class T>
struct Tag {};

// The root has an empty path, so a top-level key stands alone ("dns") and a nested one gets a dot
// ("dns.enable").
std::string childPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string elementPath(const std::string& path, std::size_t index) {
  return fmt::format("{}[{}]", path, index);
}

// Describes the value actually met, for the error text. Scalars show their value, with strings
// quoted and escaped by {:?}; containers and dates show only their kind.
std::string found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("the string {:?}", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("the integer {}", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("the float {}", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("the boolean {}", node.as_boolean()->get());
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::unexpected<Failure> failure(DecodingError::Kind kind, std::string path, std::string expected,
                                 const toml::node& node) {
  return fail(DecodingError{kind, std::move(path), std::move(expected), found(node)});
}

// A scalar of the wrong kind under a key reads as a missing value; as a list element it is a
// mismatch of that element.
std::unexpected<Failure> wrongKind(bool element, std::string path, std::string expected,
                                   const toml::node& node) {
  return failure(element ? DecodingError::Kind::typeMismatch : DecodingError::Kind::keyNotFound,
                 std::move(path), std::move(expected), node);
}

// Has no branch for other integer types, so a record field of a new width needs its name added
// here.
template <class T>
constexpr std::string_view integerName() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return "unsigned 16-bit integer";
  if constexpr (std::is_same_v<T, std::int32_t>) return "signed 32-bit integer";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "unsigned 32-bit integer";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "unsigned 64-bit integer";
}

// A field's own maximum, except that an unsigned 64-bit field ends at the largest TOML integer.
template <class T>
constexpr std::int64_t largest() {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
    return std::numeric_limits<std::int64_t>::max();
  } else {
    return static_cast<std::int64_t>(std::numeric_limits<T>::max());
  }
}

// Declared ahead because decoding a nested record calls it, while it calls decode for each field.
template <class R>
Result<R> decodeRecord(const toml::table& table, const std::string& path);

Result<bool> decode(Tag<bool>, const toml::node& node, const std::string& path, bool element) {
  if (const auto* v = node.as_boolean()) return v->get();
  return wrongKind(element, path, "boolean", node);
}

Result<std::string> decode(Tag<std::string>, const toml::node& node, const std::string& path,
                           bool element) {
  if (const auto* v = node.as_string()) return v->get();
  return wrongKind(element, path, "string", node);
}

// TOML integers are signed 64-bit, so the range is checked in that type before narrowing. For a
// 16-bit field, 70000 is refused with "unsigned 16-bit integer from 0 to 65535" instead of
// wrapping to 4464.
template <class T>
requires std::is_integral_v<T> Result<T> decode(Tag<T>, const toml::node& node,
                                                const std::string& path, bool element) {
  const auto* v = node.as_integer();
  if (v == nullptr) return wrongKind(element, path, std::string(integerName<T>()), node);
  const std::int64_t n = v->get();
  constexpr auto kMin = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  constexpr auto kMax = largest<T>();
  if (n < kMin || n > kMax) {
    return failure(DecodingError::Kind::dataCorrupted, path,
                   fmt::format("{} from {} to {}", integerName<T>(), kMin, kMax), node);
  }
  return static_cast<T>(n);
}

// A value that is not a string is a type mismatch here even under a key, unlike the plain scalars,
// which go through wrongKind. A string that fromText does not know is corrupted data, and choices
// tells the user what would fit.
template <class Enum>
Result<Enum> decodeEnum(const toml::node& node, const std::string& path,
                        std::optional<Enum> (*fromText)(std::string_view),
                        std::string_view choices) {
  const auto* v = node.as_string();
  if (v == nullptr) return failure(DecodingError::Kind::typeMismatch, path, "string", node);
  if (auto value = fromText(v->get())) return *value;
  return failure(DecodingError::Kind::dataCorrupted, path, fmt::format("one of {}", choices), node);
}

Result<LogLevel> decode(Tag<LogLevel>, const toml::node& node, const std::string& path, bool) {
  return decodeEnum(node, path, &logLevelFromRawValue,
                    R"("trace", "debug", "info", "warn", "error")");
}

// Same steps as decodeEnum, written out because the refusal of an unknown string also carries the
// core's wording.
Result<DNS::EnhancedMode> decode(Tag<DNS::EnhancedMode>, const toml::node& node,
                                 const std::string& path, bool) {
  const auto* v = node.as_string();
  if (v == nullptr) return failure(DecodingError::Kind::typeMismatch, path, "string", node);
  if (auto mode = enhancedModeFromRawValue(v->get())) return *mode;
  return fail(DecodingError{DecodingError::Kind::dataCorrupted, path, R"("normal" or "fake-ip")",
                            found(node), std::string(kEnhancedModeRefused)});
}

// Whole seconds and the nanoseconds beyond, the excess nanoseconds carried as the core does.
Result<Duration> normalized(std::uint64_t secs, std::uint64_t nanos, const std::string& path,
                            const toml::node& node) {
  // For secs 1 and nanos 2,500,000,000 the carry is 2 and the result is 3 s and 500,000,000 ns.
  const std::uint64_t carry = nanos / kNanosPerSecond;
  // The carry is subtracted from the limit, not added to secs, so the test itself can't overflow.
  // It keeps the total within a signed 64-bit integer, which the encoder needs to write it back.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - carry) {
    return failure(DecodingError::Kind::dataCorrupted, path, std::string(kDurationShape), node);
  }
  return Duration{secs + carry, static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
}

// Files written before the table form carry a float of seconds; toml++ would also convert an
// integer, but neither end ever wrote one.
Result<Duration> durationOfSeconds(double seconds, const std::string& path,
                                   const toml::node& node) {
  constexpr double kLargest = 9.2e18;  // below 2^63, so the cast stays defined
  // NaN compares false with both bounds, so the isfinite test is what stops it before the casts.
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= kLargest) {
    return failure(DecodingError::Kind::dataCorrupted, path, std::string(kDurationShape), node);
  }
  const double whole = std::floor(seconds);
  // Rounding can reach a full second: 1.9999999999 gives whole 1 and nanos 1,000,000,000, which
  // normalized then carries into 2 s and 0 ns.
  const auto nanos = static_cast<std::uint64_t>(std::llround((seconds - whole) * kNanosPerSecond));
  return normalized(static_cast<std::uint64_t>(whole), nanos, path, node);
}

Result<Duration> decode(Tag<Duration>, const toml::node& node, const std::string& path,
                        bool element) {
  if (const auto* v = node.as_floating_point()) return durationOfSeconds(v->get(), path, node);
  const auto* table = node.as_table();
  if (table == nullptr) return wrongKind(element, path, std::string(kDurationShape), node);
  // Foreign keys are looked for before missing ones, so { secs = 1, millis = 5 } is reported at
  // millis and not as a lack of nanos.
  for (const auto& [key, value] : *table) {
    if (key != "secs" && key != "nanos") {
      return failure(DecodingError::Kind::dataCorrupted, childPath(path, key.str()),
                     "only secs and nanos", value);
    }
  }
  const toml::node* secs = table->get("secs");
  const toml::node* nanos = table->get("nanos");
  // Both parts are required, even when one is zero. There is no node to describe for a missing
  // part, so the error is built directly instead of through failure.
  for (const auto& [part, key] : {std::pair{secs, "secs"}, std::pair{nanos, "nanos"}}) {
    if (part == nullptr) {
      return fail(DecodingError{DecodingError::Kind::keyNotFound, childPath(path, key),
                                std::string(integerName<std::uint64_t>()), "nothing"});
    }
  }
  auto wholeSeconds = decode(Tag<std::uint64_t>{}, *secs, childPath(path, "secs"), false);
  if (!wholeSeconds) return std::unexpected(wholeSeconds.error());
  // Read as 32-bit, so nanos may exceed one second, up to 4,294,967,295, and normalized folds the
  // excess.
  auto beyond = decode(Tag<std::uint32_t>{}, *nanos, childPath(path, "nanos"), false);
  if (!beyond) return std::unexpected(beyond.error());
  return normalized(*wholeSeconds, *beyond, path, node);
}

template <KeyedRecord R>
Result<R> decode(Tag<R>, const toml::node& node, const std::string& path, bool) {
  if (const auto* table = node.as_table()) return decodeRecord<R>(*table, path);
  return failure(DecodingError::Kind::typeMismatch, path, "table", node);
}

// One bad element refuses the whole list. Elements are decoded with the element flag set, so a
// scalar of the wrong kind is a mismatch at a path such as "proxies[0]", not a missing key.
template <class T>
Result<std::vector<T>> decode(Tag<std::vector<T>>, const toml::node& node, const std::string& path,
                              bool) {
  const auto* array = node.as_array();
  if (array == nullptr) return failure(DecodingError::Kind::typeMismatch, path, "array", node);
  std::vector<T> list;
  list.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto element = decode(Tag<T>{}, *array->get(i), elementPath(path, i), true);
    if (!element) return std::unexpected(element.error());
    list.push_back(std::move(*element));
  }
  return list;
}

// Fills a fresh record from the table. Only keys in the record's key table are looked up, so
// unknown keys in the file are passed over without an error.
template <class R>
Result<R> decodeRecord(const toml::table& table, const std::string& path) {
  R record;
  // The callback can only answer true to go on or false to stop, so the failure itself is kept
  // here for after the walk.
  std::optional<Failure> first;
  forEachField<R>([&](const auto& field) {
    const toml::node* node = table.get(field.key);
    // An absent key is no error: the member keeps its default.
    if (node == nullptr) return true;
    auto& member = record.*(field.member);
    using Value = typename std::remove_cvref_t<decltype(member)>::value_type;
    auto value = decode(Tag<Value>{}, *node, childPath(path, field.key), false);
    if (!value) {
      first = value.error();
      return false;
    }
    member = std::move(*value);
    return true;
  });
  if (first) return fail(std::move(*first));
  return record;
}

}  // namespace

namespace {

// The core sends a trojanx route name only when it begins with one of these; a proxy with any
// other name would fail every flow, so the parse refuses it and names the proxy. An empty name
// is left to the core: the client writes one for every proxy that is not its default.
bool sendableRouteName(const std::string& name) {
  return name.empty() || name.starts_with("smart") || name.starts_with("line");
}

}  // namespace

// The route check runs only after the whole table has decoded, so a value that doesn't fit
// anywhere in the file is reported before a bad route name.
Result<TarvonicConfig> decodeConfig(const toml::table& root) {
  auto config = decodeRecord<TarvonicConfig>(root, "");
  if (!config || !config->proxies) return config;
  for (std::size_t i = 0; i < config->proxies->size(); ++i) {
    const Proxy& proxy = (*config->proxies)[i];
    // An absent router_name becomes an empty one, which sendableRouteName accepts. With protocol
    // "trojanx", "smart-1" passes while "Smart" is refused, as the comparison is case-sensitive.
    const std::string route = proxy.routerName.value_or("");
    if (proxy.protocol == "trojanx" && !sendableRouteName(route)) {
      return fail(DecodingError{
          DecodingError::Kind::dataCorrupted, fmt::format("proxies[{}].router_name", i),
          fmt::format("a name beginning with \"smart\" or \"line\" for proxy \"{}\"",
                      proxy.name.value_or("")),
          "\"" + route + "\""});
    }
  }
  return config;
}

}  // namespace zyvra::tarvonic_config
