/*
 * Reads the properties of network links from a directory laid out like /sys/class/net. sysNetLink
 * reads one link by name, and sysNetLinks calls it for each entry and sorts the results. The root
 * comes from the caller, so another tree of the same layout works too. An attribute that is
 * missing or malformed gets a fallback value and does not fail the link.
 */
#include "NetworkKit/sys_class_net.hpp"

#include <net/if_arp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <system_error>

namespace zyvra::network_kit {

namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute; none when it cannot be read.
std::optional<std::string> readLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

template <class T>
std::optional<T> readNumber(const fs::path& file, int base) {
  auto line = readLine(file);
  if (!line) return std::nullopt;
  std::string_view text = *line;
  // from_chars does not accept a "0x" prefix, so it is cut off first: "0x1003" gives 4099.
  if (base == 16 && text.starts_with("0x")) text.remove_prefix(2);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The number must fill the whole line, so "12ab" gives none and not 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> ueventValue(const fs::path& file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The key must be followed directly by "=", so DEVTYPE does not match a line "DEVTYPES=x". The
    // size test comes first and keeps the index inside the line.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

bool present(const fs::path& path) {
  std::error_code ec;
  // Looks at the entry itself without following it, so a symlink counts as present even when its
  // target is missing.
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

}  // namespace

bool SysNetLink::hasEthernetAddress() const {
  // Six pairs of hex digits and five colons make 17 characters.
  if (arpType != ARPHRD_ETHER || !address || address->size() != 17) return false;
  for (std::size_t i = 0; i < address->size(); ++i) {
    char c = (*address)[i];
    // Colons belong at positions 2, 5, 8, 11 and 14, where i % 3 is 2.
    bool ok = i % 3 == 2 ? c == ':' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

std::optional<SysNetLink> sysNetLink(const std::string& name, const fs::path& root) {
  // A name with a separator would leave the tree.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  fs::path dir = root / name;
  if (!present(dir)) return std::nullopt;
  SysNetLink link;
  link.name = name;
  link.index = readNumber<int>(dir / "ifindex", 10).value_or(0);
  link.arpType = readNumber<int>(dir / "type", 10).value_or(-1);
  link.address = readLine(dir / "address");
  // A blank line is treated as no address.
  if (link.address && link.address->empty()) link.address.reset();
  link.flags = readNumber<unsigned>(dir / "flags", 16).value_or(0);
  link.wireless = present(dir / "phy80211");
  link.bridge = present(dir / "bridge");
  link.devType = ueventValue(dir / "uevent", "DEVTYPE");
  return link;
}

std::vector<SysNetLink> sysNetLinks(const fs::path& root) {
  std::vector<SysNetLink> links;
  std::error_code ec;
  // The error_code forms do not throw on a directory error: an unreadable root gives an empty
  // list, and an error midway ends the walk with the links found so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // A link removed since it was listed gives none and is left out.
    if (auto link = sysNetLink(it->path().filename().string(), root)) {
      links.push_back(std::move(*link));
    }
  }
  // Directory order is unspecified, so the result is sorted by index. The name settles ties, such
  // as links whose index could not be read and is 0.
  std::stable_sort(links.begin(), links.end(), [](const SysNetLink& a, const SysNetLink& b) {
    return a.index != b.index ? a.index < b.index : a.name < b.name;
  });
  return links;
}

}  // namespace zyvra::network_kit
