/*
 * Turns TOML text into a Config, or into a TomlError with a message and a place. Config::from_toml
 * parses the text and gives the root table to read_config, whose field table pairs each key with a
 * member and the reader for its value; nested records use readers of the same form. Log levels and
 * rule lines have a grammar of their own, parsed by plain functions whose failures the readers
 * turn into errors on the value concerned. Failures travel up as std::unexpected, and from_toml
 * converts exceptions to the same form.
 */
#include "app/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>

#include "app/toml_reader.hpp"

namespace tarvonic::app {

namespace {

constexpr std::string_view kLogLevelError =
    "log level deserialisation error :error parsing level: expected one of \"error\", \"warn\", "
    "\"info\", \"debug\", \"trace\", or a number 1-5";
// The refused line is appended directly, so a rule "DIRECT" yields this text followed by DIRECT.
constexpr std::string_view kRuleError = "proxy rule deserialisation error :";
constexpr std::string_view kDurationOverflow = "overflow deserializing Duration";
constexpr Duration kDefaultKeepAlive{15, 0};
constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

// Folds only A to Z, whatever the locale. The four-iterator std::equal also compares lengths, so
// "warn" does not match "warning".
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A number 1 (error) to 5 (trace) with an optional "+" and leading zeros, or a level's name in
// any case.
std::optional<LogLevel> parse_log_level(std::string_view text) {
  // The sign is dropped from this copy only; names are compared with the untouched text, so
  // "+warn" is refused.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // "+003" becomes "3" and gives Info. For "000" the search returns npos, which min clamps to
    // the length, leaving an empty view that the size test below turns away.
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    static constexpr std::array<LogLevel, 5> kByNumber{
        LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace};
    // Comparing a single character needs no integer conversion, so a very long number cannot
    // overflow. "0" and "12" fall through to the names, match none and give nullopt.
    if (digits.size() == 1 && digits[0] >= '1' && digits[0] <= '5') {
      return kByNumber[static_cast<std::size_t>(digits[0] - '1')];
    }
  }
  static constexpr std::array<std::pair<std::string_view, LogLevel>, 5> kByName{{
      {"error", LogLevel::Error},
      {"warn", LogLevel::Warn},
      {"info", LogLevel::Info},
      {"debug", LogLevel::Debug},
      {"trace", LogLevel::Trace},
  }};
  for (const auto& [name, level] : kByName) {
    if (equals_ignore_ascii_case(text, name)) return level;
  }
  return std::nullopt;
}

Read<LogLevel> read_log_level(const TomlValue& value) {
  auto text = read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto level = parse_log_level(*text);
  if (!level) return std::unexpected(value.error(std::string(kLogLevelError)));
  return *level;
}

// Reads the whole array as strings first, then parses line by line and stops at the first bad
// rule, returning no partial list.
Read<std::vector<RuleEntry>> read_rules(const TomlValue& value) {
  auto lines = read_seq<read_string>(value);
  if (!lines) return std::unexpected(std::move(lines.error()));
  // The dereference relies on read_seq having already failed for anything but an array, so it must
  // stay after that check.
  const auto& array = *value.node().as_array();
  std::vector<RuleEntry> out;
  out.reserve(lines->size());
  for (std::size_t i = 0; i < lines->size(); ++i) {
    auto rule = deserialize_rules((*lines)[i]);
    if (!rule) {
      // The same index picks the line and its array node, which puts the error on the offending
      // element instead of the whole list.
      return std::unexpected(
          value.element(i, *array.get(i)).error(std::string(kRuleError) + rule.error()));
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

// Accepts nanos of a second or more and carries the whole seconds over: secs 1 with nanos
// 2500000000 gives a carry of 2 and a result of 3 s and 500000000 ns. The result's nanos therefore
// stay below one second.
Read<Duration> read_duration(const TomlValue& value) {
  static constexpr RecordShape kShape{
      .name = "Duration", .positional_min = 2, .deny_unknown = true, .short_length_plain = true};
  static constexpr std::array<Field<Duration>, 2> kFields{
      field<&Duration::secs, read_int<std::uint64_t>>("secs", true),
      field<&Duration::nanos, read_int<std::uint32_t>>("nanos", true),
  };
  auto read = read_struct(value, kShape, kFields);
  if (!read) return read;
  std::uint64_t carry = read->nanos / kNanosPerSec;
  // Subtracting the carry from the maximum keeps the test itself from wrapping. The carry is at
  // most 4, as nanos is read as 32 bits; with secs at the 64-bit maximum, a carry of 1 is already
  // refused.
  if (read->secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return std::unexpected(value.error(std::string(kDurationOverflow)));
  }
  return Duration{read->secs + carry, read->nanos % kNanosPerSec};
}

Read<Tun> read_tun(const TomlValue& value) {
  static constexpr RecordShape kShape{.name = "Tun", .positional_min = 4};
  static constexpr std::array<Field<Tun>, 4> kFields{
      field<&Tun::enable, read_bool>("enable", true),
      field<&Tun::dns_hijack, read_seq<read_string>>("dns_hijack"),
      field<&Tun::auto_route, read_bool>("auto_route", true),
      field<&Tun::auto_detect_interface, read_bool>("auto_detect_interface", true),
  };
  return read_struct(value, kShape, kFields);
}

Read<Profile> read_profile(const TomlValue& value) {
  static constexpr RecordShape kShape{.name = "Profile", .positional_min = 1};
  static constexpr std::array<Field<Profile>, 1> kFields{
      field<&Profile::store_fake_ip, read_bool>("store_fake_ip"),
  };
  return read_struct(value, kShape, kFields);
}

Read<TracingConfig> read_tracing(const TomlValue& value) {
  // The record is named Config here, the same as the root record in read_config.
  static constexpr RecordShape kShape{.name = "Config", .positional_min = 3};
  static constexpr std::array<Field<TracingConfig>, 3> kFields{
      field<&TracingConfig::log_path, read_string>("log_path"),
      field<&TracingConfig::max_file_size, read_int<std::uint64_t>>("max_file_size"),
      field<&TracingConfig::max_files, read_int<std::uint64_t>>("max_files"),
  };
  return read_struct(value, kShape, kFields);
}

Read<Config> read_config(const TomlValue& root) {
  static constexpr RecordShape kShape{.name = "Config"};
  // The size has to follow the list when a key is added or removed: too small does not compile,
  // too large can leave empty entries at the end.
  static constexpr std::array<Field<Config>, 25> kFields{
      field<&Config::port, read_int<std::uint16_t>>("port"),
      field<&Config::socks_port, read_int<std::uint16_t>>("socks_port"),
      field<&Config::tproxy_port, read_int<std::uint16_t>>("tproxy_port"),
      field<&Config::bind_address, read_string>("bind_address"),
      field<&Config::allow_lan, read_bool>("allow_lan"),
      field<&Config::tun_fd, read_int<std::int32_t>>("tun_fd"),
      field<&Config::tun, read_tun>("tun"),
      field<&Config::interface_name, read_string>("interface_name"),
      field<&Config::log_level, read_log_level>("log_level", true),
      field<&Config::inbound_send_buffer, read_int<std::uint32_t>>("inbound_send_buffer"),
      field<&Config::inbound_recv_buffer, read_int<std::uint32_t>>("inbound_recv_buffer"),
      field<&Config::outbound_send_buffer, read_int<std::uint32_t>>("outbound_send_buffer"),
      field<&Config::outbound_recv_buffer, read_int<std::uint32_t>>("outbound_recv_buffer"),
      field<&Config::vpn_protect_path, read_string>("vpn_protect_path"),
      field<&Config::client_version, read_string>("client_version"),
      field<&Config::profile, read_profile>("profile", true),
      field<&Config::dns, read_dns_config>("dns", true),
      field<&Config::tracing, read_tracing>("tracing"),
      field<&Config::rules, read_rules>("rules", true),
      field<&Config::proxies, read_seq<read_proxy>>("proxies"),
      field<&Config::ipv6_first, read_bool>("ipv6_first"),
      field<&Config::no_delay, read_bool>("no_delay"),
      field<&Config::fast_open, read_bool>("fast_open"),
      field<&Config::keep_alive, read_duration>("keep_alive"),
      field<&Config::nofile, read_int<std::uint64_t>>("nofile"),
  };
  // keep_alive is filled in before reading, because read_struct starts from this object and not
  // from a plain Config.
  Config initial;
  initial.keep_alive = kDefaultKeepAlive;
  return read_struct(root, kShape, kFields, std::move(initial));
}

}  // namespace

// Splits at every comma without trimming, so spaces stay part of the words. "A,b,C,d" gives type
// A, payload b, target C and the single option d, while "A,C" gives type A and target C. On
// failure the error is the line itself.
std::expected<RuleEntry, std::string> deserialize_rules(std::string_view line) {
  std::vector<std::string> words;
  // A word is added before the loop tests for the end, so an empty line still gives one empty word
  // and a trailing comma gives an empty last one.
  for (std::size_t start = 0;;) {
    auto comma = line.find(',', start);
    words.emplace_back(
        line.substr(start, comma == std::string_view::npos ? line.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Counts words, not their content: an empty line is refused here, but a lone "," passes with an
  // empty type and target.
  if (words.size() < 2) return std::unexpected(std::string(line));
  RuleEntry entry;
  entry.rule_type = std::move(words[0]);
  // With two words the second is the target and payload keeps its initial value; the payload takes
  // the middle place only from three words on.
  if (words.size() == 2) {
    entry.target = std::move(words[1]);
    return entry;
  }
  entry.payload = std::move(words[1]);
  entry.target = std::move(words[2]);
  // With exactly three words both iterators are equal and options ends up empty.
  entry.options.assign(std::make_move_iterator(words.begin() + 3),
                       std::make_move_iterator(words.end()));
  return entry;
}

std::expected<Config, TomlError> Config::from_toml(std::string_view text) {
  try {
    toml::table document = toml::parse(text);
    return read_config(TomlValue(document, ""));
  } catch (const toml::parse_error& e) {
    // parse_error derives from std::exception, so its handler must come first or the line and
    // column would be lost.
    const auto& at = e.source().begin;
    return std::unexpected(TomlError{std::string(e.description()), "", static_cast<int>(at.line),
                                     static_cast<int>(at.column)});
  } catch (const std::exception& e) {
    // Only allocation can fail here; the caller still gets a value, never an exception.
    return std::unexpected(TomlError{e.what(), "", 0, 0});
  } catch (...) {
    // toml++ counts lines and columns from 1, so 0, 0 cannot be mistaken for a real place.
    return std::unexpected(TomlError{"unknown failure while reading the document", "", 0, 0});
  }
}

}  // namespace tarvonic::app
