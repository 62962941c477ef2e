#pragma once

// The name (SSID) of the Wi-Fi network this machine is joined to: the system's Wi-Fi client
// first, then, when the caller allows it, the command-line tools: `iw` for the Wi-Fi link and
// its summary, and `nmcli`'s list of networks last.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::network_kit {

// What the roads ask of the system; tests hand in fakes.
class WiFiClient {
 public:
  virtual ~WiFiClient() = default;
  // The SSID of the default Wi-Fi link; none without one.
  virtual std::optional<std::string> ssid() = 0;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The program's standard output, by argument vector with no shell; none when it cannot be
  // started or does not end in time.
  virtual std::optional<std::string> run(const std::vector<std::string>& argv) = 0;
};

struct WiFiSystem {
  WiFiClient& client;
  CommandRunner& runner;

  // nl80211 and the real tools.
  static const WiFiSystem& live();
};

// Every road gives none when a tool cannot be started or its output is not UTF-8.
class WiFiSSID {
 public:
  static constexpr std::string_view kIw = "iw";
  static constexpr std::string_view kNmcli = "nmcli";
  static constexpr std::string_view kSummaryMarker = "SSID: ";

  // The client's SSID; else, with `tryLegacy`, the Wi-Fi link's summary when there is a link
  // name (an empty summary answer included), else the network list.
  static std::optional<std::string> currentWiFiSSID(bool tryLegacy,
                                                    const WiFiSystem& system = WiFiSystem::live());
  // The link name and its summary only.
  static std::optional<std::string> currentSSIDLegacy(
      const WiFiSystem& system = WiFiSystem::live());
  // The active network of `nmcli`'s list; the empty text when none is active.
  static std::optional<std::string> currentWiFiSSIDLegacySlow(
      const WiFiSystem& system = WiFiSystem::live());
  // The Wi-Fi links of `iw dev`, one a line.
  static std::optional<std::string> currentInterfaceName(
      const WiFiSystem& system = WiFiSystem::live());
  // The SSID in `iw dev <link> link`; the empty text when it shows none, none for an empty name.
  static std::optional<std::string> currentSSID(const std::string& interfaceName,
                                                const WiFiSystem& system = WiFiSystem::live());
};

}  // namespace zyvra::network_kit
