/*
 * Holds the values that describe a packet tunnel to the system: addresses, routes, DNS, proxy and
 * MTU. A caller fills the nested Config structs, and the long constructor of
 * PacketTunnelNetworkSettings takes them together with the remote address and the MTU. The
 * free-standing settings structs are the form in which the result holds them. These are plain data
 * that own their strings and lists, so copies are independent and no order of calls is needed
 * beyond filling the configs first.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zyvra::apple_extension {

struct IPv4Route {
  std::string destinationAddress;
  std::string subnetMask;
  static IPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }
  friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
};

struct IPv6Route {
  std::string destinationAddress;
  std::uint64_t networkPrefixLength = 0;
  // The IPv6 counterpart states the mask as a count of leading bits; with 0 bits to compare, every
  // address matches.
  static IPv6Route defaultRoute() { return {"::", 0}; }
  friend bool operator==(const IPv6Route&, const IPv6Route&) = default;
};

// A rule that connects the tunnel on demand; interface type 0 matches any interface.
struct OnDemandRuleConnect {
  int interfaceTypeMatch = 0;
  static OnDemandRuleConnect makeDefault() { return {}; }
  friend bool operator==(const OnDemandRuleConnect&, const OnDemandRuleConnect&) = default;
};
using OnDemandRule = OnDemandRuleConnect;

// What a packet-tunnel provider hands the system; plain values, filled by the builder below.
struct IPv4Settings {
  // Paired by position with subnetMasks: the mask at index i belongs to the address at index i, so
  // add to or remove from both lists together.
  std::vector<std::string> addresses;
  std::vector<std::string> subnetMasks;
  // No list and an empty list are different values here, and the defaulted comparison tells them
  // apart. Keep std::nullopt for "not given".
  std::optional<std::vector<IPv4Route>> includedRoutes;
  std::optional<std::vector<IPv4Route>> excludedRoutes;
  friend bool operator==(const IPv4Settings&, const IPv4Settings&) = default;
};

struct IPv6Settings {
  std::vector<std::string> addresses;
  // Paired by position with addresses, as the masks are for IPv4.
  std::vector<std::uint64_t> networkPrefixLengths;
  std::optional<std::vector<IPv6Route>> includedRoutes;
  std::optional<std::vector<IPv6Route>> excludedRoutes;
  friend bool operator==(const IPv6Settings&, const IPv6Settings&) = default;
};

struct DNSSettings {
  std::vector<std::string> servers;
  // As with the routes, an absent list does not compare equal to an empty one.
  std::optional<std::vector<std::string>> matchDomains;
  friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
};

struct DNSOverHTTPSSettings {
  std::optional<std::string> serverURL;
  friend bool operator==(const DNSOverHTTPSSettings&, const DNSOverHTTPSSettings&) = default;
};

struct DNSOverTLSSettings {
  std::optional<std::string> serverName;
  friend bool operator==(const DNSOverTLSSettings&, const DNSOverTLSSettings&) = default;
};

using AnyDNSSettings = std::variant<DNSSettings, DNSOverHTTPSSettings, DNSOverTLSSettings>;

struct ProxyServer {
  std::string address;
  // Signed and 64 bits wide, so the type itself does not limit the value to the port range 0 to
  // 65535.
  std::int64_t port = 0;
  friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
};

struct ProxySettings {
  // The switch is separate from the server value: setting httpServer alone leaves this false.
  bool httpEnabled = false;
  std::optional<ProxyServer> httpServer;
  bool httpsEnabled = false;
  std::optional<ProxyServer> httpsServer;
  bool excludeSimpleHostnames = false;
  std::optional<std::vector<std::string>> exceptionList;
  std::optional<std::vector<std::string>> matchDomains;
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

struct PacketTunnelNetworkSettings {
  // Input form of IPv4Settings with the same four fields, but without a comparison operator.
  struct Ipv4Config {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;
    std::optional<std::vector<IPv4Route>> includedRoutes;
    std::optional<std::vector<IPv4Route>> excludedRoutes;
  };

  struct Ipv6Config {
    std::vector<std::string> addresses;
    std::vector<std::uint64_t> networkPrefixLengths;
    std::optional<std::vector<IPv6Route>> includedRoutes;
    std::optional<std::vector<IPv6Route>> excludedRoutes;
  };

  // Declaring a constructor removes the default one, so a DNSConfig comes either from an explicit
  // protocol and server list or from fromNameservers.
  struct DNSConfig {
    enum class DNSProtocol { plain, https, tls };
    static constexpr DNSProtocol fallback = DNSProtocol::plain;

    DNSProtocol protocol = fallback;
    std::vector<std::string> servers;
    std::optional<std::vector<std::string>> matchDomains;

    DNSConfig(DNSProtocol protocol, std::vector<std::string> servers,
              std::optional<std::vector<std::string>> matchDomains = std::nullopt);
    // Classifies name-server texts: any "https://" entry makes DNS over HTTPS (entries kept),
    // else any "tls://" entry makes DNS over TLS (each entry loses its first "tls://").
    static DNSConfig fromNameservers(std::vector<std::string> nameservers,
                                     std::optional<std::vector<std::string>> matchDomains = {});
  };

  struct ProxyConfig {
    // The last three are set afterwards through their fields.
    explicit ProxyConfig(std::optional<std::string> httpServerAddress = std::nullopt,
                         std::optional<std::int64_t> httpServerPort = std::nullopt,
                         std::optional<std::string> httpsServerAddress = std::nullopt,
                         std::optional<std::int64_t> httpsServerPort = std::nullopt)
        : httpServerAddress(std::move(httpServerAddress)),
          httpServerPort(httpServerPort),
          httpsServerAddress(std::move(httpsServerAddress)),
          httpsServerPort(httpsServerPort) {}

    // Address and port are optional independently of each other, so a config can hold one without
    // the other.
    std::optional<std::string> httpServerAddress;
    std::optional<std::int64_t> httpServerPort;
    std::optional<std::string> httpsServerAddress;
    std::optional<std::int64_t> httpsServerPort;
    // Three states here (unset, false, true) but a plain bool in ProxySettings, so unset has to
    // become one of the two on the way.
    std::optional<bool> excludeSimpleHostnames;
    std::optional<std::vector<std::string>> exceptionList;
    std::optional<std::vector<std::string>> matchDomains;
  };

  // Unlike its parts, the whole struct has no comparison operator; compare it field by field.
  std::string tunnelRemoteAddress;
  std::optional<IPv4Settings> ipv4Settings;
  std::optional<IPv6Settings> ipv6Settings;
  // A variant holds one alternative at a time, so plain DNS, DNS over HTTPS and DNS over TLS
  // exclude one another.
  std::optional<AnyDNSSettings> dnsSettings;
  std::optional<ProxySettings> proxySettings;
  std::uint64_t mtu = 0;

  // Leaves the address empty, the four optional parts absent and the MTU 0.
  PacketTunnelNetworkSettings() = default;
  // No parameter has a default, so a part that is not wanted is passed as std::nullopt.
  PacketTunnelNetworkSettings(std::string remoteAddress, std::optional<Ipv4Config> ipv4Config,
                              std::optional<Ipv6Config> ipv6Config,
                              std::optional<DNSConfig> dnsConfig,
                              std::optional<ProxyConfig> proxyConfig, std::uint64_t mtu);

  // Each call makes new values.
  static std::vector<IPv4Route> defaultIpv4Routes() { return {IPv4Route::defaultRoute()}; }
  static std::vector<IPv6Route> defaultIpv6Routes() { return {IPv6Route::defaultRoute()}; }
  static std::vector<OnDemandRule> defaultConnectRules() { return {OnDemandRuleConnect{}}; }
};

using DNSProtocol = PacketTunnelNetworkSettings::DNSConfig::DNSProtocol;

std::string_view rawValue(DNSProtocol protocol);
// Exact text match ("TLS" is no protocol).
std::optional<DNSProtocol> dnsProtocolFromRawValue(std::string_view raw);

}  // namespace zyvra::apple_extension
