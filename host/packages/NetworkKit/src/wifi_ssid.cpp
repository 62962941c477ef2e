/*
 * Finds the current network name, first through a netlink client and, if the caller allows it,
 * through the output of command-line tools. Both sources sit behind WiFiSystem, so the parsing
 * works with whatever client and runner are passed in. From the tool-based functions nullopt means
 * that no answer could be had, while an empty string means that a tool answered but nothing
 * matched. currentWiFiSSID goes from one source to the next and stops at the first result that is
 * not nullopt.
 */
#include "NetworkKit/wifi_ssid.hpp"

#include <chrono>

#include "NetworkKit/wifi_name.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"

namespace zyvra::network_kit {

namespace {

// The tools answer from the kernel's and NetworkManager's state, without a scan.
constexpr auto kToolLimit = std::chrono::seconds(10);
constexpr std::string_view kWhitespace = " \t\n\r\v\f";
constexpr std::string_view kSeparator = ": ";
constexpr std::string_view kActivePrefix = "yes:";

std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kWhitespace);
  return std::string(text.substr(first, last - first + 1));
}

// The views point into text, which must outlive them. A final newline adds no empty line, but
// inner empty lines are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    auto end = text.find('\n');
    result.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

// Blank-separated fields joined by single blanks.
std::string collapsedBlanks(std::string_view text) {
  std::string result;
  std::size_t at = 0;
  // A search that starts at npos finds nothing, so a last field without a trailing blank ends the
  // loop; substr cuts its oversized length to what is left.
  while ((at = text.find_first_not_of(" \t", at)) != std::string_view::npos) {
    auto end = text.find_first_of(" \t", at);
    if (!result.empty()) result += ' ';
    result += text.substr(at, end - at);
    at = end;
  }
  return result;
}

// nmcli's terse form escapes ":" and "\" in values with a "\".
std::string unescapedTerse(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The character after a backslash is taken as it is, so a\:b becomes a:b. A lone backslash at
    // the very end stays.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    result += text[i];
  }
  return result;
}

// A tool's trimmed output; none when it did not run or its output is no text.
std::optional<std::string> toolOutput(const WiFiSystem& system,
                                      const std::vector<std::string>& argv) {
  auto output = system.runner.run(argv);
  if (!output || !tarvonic::common::is_utf8(*output)) return std::nullopt;
  return trimmed(*output);
}

class NetlinkWiFiClient final : public WiFiClient {
 public:
  std::optional<std::string> ssid() override { return currentWifiNetworkName(); }
};

class ProcessRunner final : public CommandRunner {
 public:
  std::optional<std::string> run(const std::vector<std::string>& argv) override {
    tarvonic::common::ProcessOptions options;
    options.stderr_to = tarvonic::common::Stream::inherit;
    auto result = tarvonic::common::run_process(argv, kToolLimit, options);
    // Output after a time-out may be cut short, so it is dropped.
    if (!result || result->timed_out) return std::nullopt;
    return std::move(result->output);
  }
};

}  // namespace

const WiFiSystem& WiFiSystem::live() {
  // Built once, at the first call, and kept until the program ends; client and runner come first
  // because system is made from them.
  static NetlinkWiFiClient client;
  static ProcessRunner runner;
  static const WiFiSystem system{client, runner};
  return system;
}

std::optional<std::string> WiFiSSID::currentInterfaceName(const WiFiSystem& system) {
  auto output = toolOutput(system, {std::string(kIw), "dev"});
  if (!output) return std::nullopt;
  // "\tInterface wlan0" under each wiphy.
  std::string names;
  for (auto line : lines(*output)) {
    // Collapsing drops the leading tab, so "\tInterface wlan0" becomes "Interface wlan0", and
    // cutting 10 characters leaves "wlan0".
    auto fields = collapsedBlanks(line);
    if (fields.starts_with("Interface ")) names += fields.substr(10) + "\n";
  }
  return trimmed(names);
}

std::optional<std::string> WiFiSSID::currentSSID(const std::string& interfaceName,
                                                 const WiFiSystem& system) {
  if (interfaceName.empty()) return std::nullopt;
  auto output = toolOutput(system, {std::string(kIw), "dev", interfaceName, "link"});
  if (!output) return std::nullopt;
  std::string pieces;
  for (auto line : lines(*output)) {
    if (line.find(kSummaryMarker) == std::string_view::npos) continue;
    // The text between the first and the second ": ", or to the line's end.
    auto start = line.find(kSeparator) + kSeparator.size();
    auto end = line.find(kSeparator, start);
    // substr wants a length, so end is turned into one, while npos already means the rest. In
    // "SSID: home" the separator is at 4, the text starts at 6 and "home" remains.
    pieces += std::string(line.substr(start, end == std::string_view::npos ? end : end - start));
    pieces += "\n";
  }
  return trimmed(pieces);
}

std::optional<std::string> WiFiSSID::currentWiFiSSIDLegacySlow(const WiFiSystem& system) {
  auto output = toolOutput(system, {std::string(kNmcli), "-t", "-f", "ACTIVE,SSID", "device",
                                    "wifi", "list", "--rescan", "no"});
  if (!output) return std::nullopt;
  for (auto line : lines(*output)) {
    if (!line.starts_with(kActivePrefix)) continue;
    // Unescaping comes first, so that a backslash goes together with its colon: yes:Home\:5 yields
    // Home:5 and, once colons are erased, Home5. Runs of blanks inside a name shrink to one.
    std::string name = collapsedBlanks(unescapedTerse(line.substr(kActivePrefix.size())));
    std::erase(name, ':');
    return name;
  }
  return std::string();
}

std::optional<std::string> WiFiSSID::currentSSIDLegacy(const WiFiSystem& system) {
  auto name = currentInterfaceName(system);
  if (!name || name->empty()) return std::nullopt;
  return currentSSID(*name, system);
}

std::optional<std::string> WiFiSSID::currentWiFiSSID(bool tryLegacy, const WiFiSystem& system) {
  if (auto ssid = system.client.ssid()) return ssid;
  if (!tryLegacy) return std::nullopt;
  auto name = currentInterfaceName(system);
  if (name && !name->empty()) {
    // An empty name also ends the search here; the slow way is taken only on nullopt or when no
    // interface was found.
    if (auto ssid = currentSSID(*name, system)) return ssid;
  }
  return currentWiFiSSIDLegacySlow(system);
}

}  // namespace zyvra::network_kit
