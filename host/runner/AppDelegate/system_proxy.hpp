#pragma once

#include <MethodChannel/value.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether a proxy is configured for one of the machine's physical or bridged interfaces.
namespace zyvra::runner {

// One address of one interface, as the interface list of NetworkKit gives it.
struct InterfaceRecord {
  enum class Family { ipv4, ipv6, ethernet, other };
  std::string name;
  Family family = Family::other;
  bool running = false;
  bool loopback = false;
};

// Every address of every interface of this machine, in the system's order; empty when the
// list cannot be read.
std::vector<InterfaceRecord> allInterfaces();

inline constexpr std::string_view kScopedKey = "__SCOPED__";
inline constexpr std::string_view kHTTPProxyKey = "HTTPProxy";
inline constexpr std::string_view kHTTPSProxyKey = "HTTPSProxy";
inline constexpr std::string_view kSOCKSProxyKey = "SOCKSProxy";

// Where the answer comes from; this machine's by default, a synthetic tree in tests.
struct ProxySources {
  std::function<std::vector<InterfaceRecord>()> interfaces = &allInterfaces;
  std::filesystem::path sysClassNet = "/sys/class/net";
  std::function<std::optional<std::string>(const std::string& name)> environment =
      [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
};

// The records that count, in their order: running, IPv4, a physical device (a sysfs "device")
// or a bridge (a sysfs "bridge"), not loopback. An interface with several IPv4 addresses is
// listed once per address.
std::vector<InterfaceRecord> proxyCandidateInterfaces(const ProxySources& sources);

// The proxy settings in the keyed form of the system's settings dictionary. Linux proxy
// settings are global, so the scoped dictionary of every named interface carries the
// variables that are set: http_proxy, https_proxy and all_proxy (either case, the lower one
// first; an empty value is unset). None when no variable is set.
std::optional<method_channel::Value> systemProxySettings(const std::vector<std::string>& names,
                                                         const ProxySources& sources);

// True when the scoped dictionary of one of `names` holds an HTTP, HTTPS or SOCKS proxy key;
// anything missing or of another kind counts as no proxy.
bool hasScopedProxy(const method_channel::Value& settings, const std::vector<std::string>& names);

// The whole answer of "getProxyHost", read afresh.
bool detectSystemProxy(const ProxySources& sources);

}  // namespace zyvra::runner
