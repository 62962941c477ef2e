/*
 * Names the kinds of network links that are up by reading a directory laid out like Linux's
 * /sys/class/net, one entry per interface. Loopback links and those that are down or have no
 * readable flags are skipped; the rest are classified, ordered by interface index and listed once
 * per kind. The list is never empty: without a usable link, or when the directory cannot be
 * opened, it holds "none".
 */
#include "tools/analytics/connectivity.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <utility>

namespace appcore::tools::analytics {
namespace {

constexpr unsigned long kIffUp = 0x1;
constexpr unsigned long kIffLoopback = 0x8;
constexpr long kArphrdEther = 1;
constexpr long kArphrdNone = 65534;  // tun devices without a link-layer header
constexpr long kArphrdLoopback = 772;

std::optional<std::string> readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<long> readNumber(const std::filesystem::path& file, int base) {
  const auto text = readText(file);
  if (!text || text->empty()) return std::nullopt;
  try {
    return std::stol(*text, nullptr, base);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ueventSays(const std::filesystem::path& link, const std::string& line) {
  // Newlines around both strings make it a whole-line match: DEVTYPE=wlan does not match inside
  // DEVTYPE=wlan0.
  const auto uevent = readText(link / "uevent");
  return uevent && ("\n" + *uevent + "\n").find("\n" + line + "\n") != std::string::npos;
}

std::string kindOf(const std::filesystem::path& link, long type) {
  std::error_code error;
  // Wireless is tested before the type number, since a Wi-Fi link can report the Ethernet type as
  // well.
  if (std::filesystem::exists(link / "wireless", error) ||
      std::filesystem::exists(link / "phy80211", error) || ueventSays(link, "DEVTYPE=wlan")) {
    return "wifi";
  }
  if (std::filesystem::exists(link / "tun_flags", error) || ueventSays(link, "DEVTYPE=wireguard") ||
      type == kArphrdNone) {
    return "vpn";
  }
  return type == kArphrdEther ? "ethernet" : "other";
}

}  // namespace

std::vector<std::string> connectivityNameList(const std::filesystem::path& sysClassNet) {
  std::vector<std::pair<long, std::string>> links;  // (index, kind)
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(sysClassNet, error)) {
    const auto& link = entry.path();
    // Hexadecimal text such as 0x1003, which has the up bit 0x1 and lacks the loopback bit 0x8.
    const auto flags = readNumber(link / "flags", 16);
    const long type = readNumber(link / "type", 10).value_or(-1);
    if (!flags || !(*flags & kIffUp) || (*flags & kIffLoopback) || type == kArphrdLoopback) {
      continue;
    }
    links.emplace_back(readNumber(link / "ifindex", 10).value_or(0), kindOf(link, type));
  }
  // Pairs sort by index, then kind: (3, wifi), (2, ethernet), (5, wifi) give ethernet,wifi.
  std::sort(links.begin(), links.end());
  std::vector<std::string> names;
  for (auto& [index, kind] : links) {
    if (std::find(names.begin(), names.end(), kind) == names.end()) names.push_back(kind);
  }
  if (names.empty()) names.push_back("none");
  return names;
}

std::string connectivityNames(const std::filesystem::path& sysClassNet) {
  std::string joined;
  for (const auto& name : connectivityNameList(sysClassNet)) {
    if (!joined.empty()) joined += ",";
    joined += name;
  }
  return joined;
}

}  // namespace appcore::tools::analytics
