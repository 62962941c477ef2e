/*
 * Answers whether a proxy applies to a hardware or bridge link of this machine. The interface list
 * is filtered down to candidates, the proxy variables are copied into a nested dictionary under
 * each candidate's name, and that dictionary is then searched for a proxy key. Interfaces, sysfs
 * root and environment all come from ProxySources, and nothing is cached between calls.
 */
#include "AppDelegate/system_proxy.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <system_error>
#include <utility>

namespace zyvra::runner {

using method_channel::Map;
using method_channel::Value;

namespace {

// An entry of the system's list may carry no address at all, hence the null check before the
// family is read.
InterfaceRecord::Family familyOf(const sockaddr* address) {
  if (!address) return InterfaceRecord::Family::other;
  switch (address->sa_family) {
    case AF_INET:
      return InterfaceRecord::Family::ipv4;
    case AF_INET6:
      return InterfaceRecord::Family::ipv6;
    case AF_PACKET:
      return InterfaceRecord::Family::ethernet;
    default:
      return InterfaceRecord::Family::other;
  }
}

// The overload with an error code does not throw, so a path that cannot be examined counts as
// absent.
bool pathExists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// The Linux form of the name test: en* and bridge* are macOS names, so what is asked is
// whether the kernel backs the link with hardware or makes it a bridge.
bool isPhysicalOrBridge(const std::string& name, const std::filesystem::path& sysClassNet) {
  // The name becomes one component of a path, "eth0" giving /sys/class/net/eth0/device. An empty
  // name, a slash or a dot name would lead to some other directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return false;
  }
  return pathExists(sysClassNet / name / "device") || pathExists(sysClassNet / name / "bridge");
}

// The variables and the keys they stand for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kProxyVariables = {{
    {"http_proxy", kHTTPProxyKey},
    {"https_proxy", kHTTPSProxyKey},
    {"all_proxy", kSOCKSProxyKey},
}};

// Changes ASCII letters only, whatever the locale: "http_proxy" becomes "HTTP_PROXY".
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

}  // namespace

std::vector<InterfaceRecord> allInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<InterfaceRecord> records;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    // The name is copied into the record, which must happen before freeifaddrs() releases the
    // list. An interface appears once per address, so a link with an IPv4 and an IPv6 address
    // yields at least two records.
    records.push_back({entry->ifa_name, familyOf(entry->ifa_addr),
                       (entry->ifa_flags & IFF_RUNNING) != 0,
                       (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return records;
}

std::vector<InterfaceRecord> proxyCandidateInterfaces(const ProxySources& sources) {
  std::vector<InterfaceRecord> candidates;
  if (!sources.interfaces) return candidates;
  for (auto& record : sources.interfaces()) {
    if (!record.running) continue;
    if (record.family != InterfaceRecord::Family::ipv4) continue;
    // The sysfs lookup comes after the two cheap tests, so only running IPv4 records cost file
    // system access.
    if (!isPhysicalOrBridge(record.name, sources.sysClassNet)) continue;
    if (record.loopback) continue;
    candidates.push_back(std::move(record));
  }
  return candidates;
}

std::optional<Value> systemProxySettings(const std::vector<std::string>& names,
                                         const ProxySources& sources) {
  Map proxies;
  for (const auto& [variable, key] : kProxyVariables) {
    if (!sources.environment) break;
    // The first non-empty spelling wins. With http_proxy set to "" and HTTP_PROXY to "proxy:3128",
    // the empty one is passed over and "proxy:3128" is stored under HTTPProxy.
    for (const auto& name : {std::string(variable), upper(variable)}) {
      auto value = sources.environment(name);
      if (value && !value->empty()) {
        proxies.set(std::string(key), *value);
        break;
      }
    }
  }
  if (proxies.empty()) return std::nullopt;
  Map scoped;
  for (const auto& name : names) scoped.set(name, proxies);
  // For eth0 the result has the shape {"__SCOPED__": {"eth0": {"HTTPProxy": "proxy:3128"}}}, the
  // same nesting that hasScopedProxy() walks down.
  return Value(Map{{std::string(kScopedKey), std::move(scoped)}});
}

// Each level is looked up through a pointer that may be null, so a missing or differently typed
// level ends in false. Only the key counts; its value is not looked at.
bool hasScopedProxy(const Value& settings, const std::vector<std::string>& names) {
  const Map* root = settings.asMap();
  const Value* scopedValue = root ? root->find(kScopedKey) : nullptr;
  const Map* scoped = scopedValue ? scopedValue->asMap() : nullptr;
  if (!scoped) return false;
  for (const auto& name : names) {
    const Value* entry = scoped->find(name);
    const Map* proxies = entry ? entry->asMap() : nullptr;
    if (!proxies) continue;
    for (const auto& [key, value] : proxies->entries()) {
      if (key == kHTTPProxyKey || key == kHTTPSProxyKey || key == kSOCKSProxyKey) return true;
    }
  }
  return false;
}

// Without a candidate the environment is not read, so a machine with proxy variables but no
// running hardware or bridge link answers false.
bool detectSystemProxy(const ProxySources& sources) {
  const auto candidates = proxyCandidateInterfaces(sources);
  if (candidates.empty()) return false;
  std::vector<std::string> names;
  names.reserve(candidates.size());
  for (const auto& candidate : candidates) names.push_back(candidate.name);
  const auto settings = systemProxySettings(names, sources);
  if (!settings) return false;
  return hasScopedProxy(*settings, names);
}

}  // namespace zyvra::runner
