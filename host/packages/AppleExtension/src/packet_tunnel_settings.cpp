/*
 * Turns plain configuration values into the settings of a packet tunnel. The constructor fills one
 * group of settings for each configuration it is given and leaves the others unset. DNS settings
 * take one of three forms according to the protocol, which fromNameservers() can derive from the
 * prefixes in a server list. One table of protocol names serves the lookups in both directions.
 */
#include "AppleExtension/packet_tunnel_settings.hpp"

#include <algorithm>
#include <array>

#include "AppleExtension/url.hpp"

namespace zyvra::apple_extension {
namespace {

constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kTlsPrefix = "tls://";

// Each protocol needs a row here: one without a row would get an empty name and could not be
// recognized from its raw value.
constexpr std::array<std::pair<DNSProtocol, std::string_view>, 3> kProtocolNames{{
    {DNSProtocol::plain, "plain"},
    {DNSProtocol::https, "https"},
    {DNSProtocol::tls, "tls"},
}};

bool anyStartsWith(const std::vector<std::string>& list, std::string_view prefix) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return entry.starts_with(prefix); });
}

// A DoH server must be an absolute URL with a host; a bare address beside it is no server URL.
std::optional<std::string> firstServerURL(const std::vector<std::string>& servers) {
  for (const auto& entry : servers) {
    // Parsing only tests the entry; what is returned is the text as it was given.
    if (auto url = Url::parse(entry); url && url->hasHost()) return entry;
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(DNSProtocol protocol) {
  for (const auto& [value, name] : kProtocolNames) {
    if (value == protocol) return name;
  }
  return {};
}

std::optional<DNSProtocol> dnsProtocolFromRawValue(std::string_view raw) {
  for (const auto& [value, name] : kProtocolNames) {
    if (name == raw) return value;
  }
  return std::nullopt;
}

PacketTunnelNetworkSettings::DNSConfig::DNSConfig(
    DNSProtocol protocol, std::vector<std::string> servers,
    std::optional<std::vector<std::string>> matchDomains)
    : protocol(protocol), servers(std::move(servers)), matchDomains(std::move(matchDomains)) {}

PacketTunnelNetworkSettings::DNSConfig PacketTunnelNetworkSettings::DNSConfig::fromNameservers(
    std::vector<std::string> nameservers, std::optional<std::vector<std::string>> matchDomains) {
  // A single matching entry decides for the whole list. https is tested first, so a list that
  // holds both prefixes becomes https and keeps its entries unchanged.
  if (anyStartsWith(nameservers, kHttpsPrefix)) {
    return {DNSProtocol::https, std::move(nameservers), std::move(matchDomains)};
  }
  if (anyStartsWith(nameservers, kTlsPrefix)) {
    for (auto& entry : nameservers) {
      if (auto at = entry.find(kTlsPrefix); at != std::string::npos) {
        entry.erase(at, kTlsPrefix.size());
      }
    }
    return {DNSProtocol::tls, std::move(nameservers), std::move(matchDomains)};
  }
  return {DNSProtocol::plain, std::move(nameservers), std::move(matchDomains)};
}

PacketTunnelNetworkSettings::PacketTunnelNetworkSettings(std::string remoteAddress,
                                                         std::optional<Ipv4Config> ipv4Config,
                                                         std::optional<Ipv6Config> ipv6Config,
                                                         std::optional<DNSConfig> dnsConfig,
                                                         std::optional<ProxyConfig> proxyConfig,
                                                         std::uint64_t mtu)
    : tunnelRemoteAddress(std::move(remoteAddress)), mtu(mtu) {
  // The configurations are by-value parameters, so their lists can be moved out without affecting
  // the caller.
  if (ipv4Config) {
    ipv4Settings =
        IPv4Settings{std::move(ipv4Config->addresses), std::move(ipv4Config->subnetMasks),
                     std::move(ipv4Config->includedRoutes), std::move(ipv4Config->excludedRoutes)};
  }
  if (ipv6Config) {
    ipv6Settings =
        IPv6Settings{std::move(ipv6Config->addresses), std::move(ipv6Config->networkPrefixLengths),
                     std::move(ipv6Config->includedRoutes), std::move(ipv6Config->excludedRoutes)};
  }
  if (dnsConfig) {
    switch (dnsConfig->protocol) {
      case DNSProtocol::plain:
        dnsSettings = DNSSettings{dnsConfig->servers, dnsConfig->matchDomains};
        break;
      case DNSProtocol::https:
        // Settings are created even when no entry qualifies; they then carry no server URL.
        dnsSettings = DNSOverHTTPSSettings{firstServerURL(dnsConfig->servers)};
        break;
      case DNSProtocol::tls: {
        std::optional<std::string> name;
        // Only the first server supplies the name. With an empty list the settings still exist,
        // but without one.
        if (!dnsConfig->servers.empty()) name = dnsConfig->servers.front();
        dnsSettings = DNSOverTLSSettings{std::move(name)};
        break;
      }
    }
  }
  if (proxyConfig) {
    ProxySettings proxy;
    // A proxy is enabled only when both its address and its port are given; one without the other
    // is ignored.
    if (proxyConfig->httpServerAddress && proxyConfig->httpServerPort) {
      proxy.httpEnabled = true;
      proxy.httpServer = ProxyServer{*proxyConfig->httpServerAddress, *proxyConfig->httpServerPort};
    }
    if (proxyConfig->httpsServerAddress && proxyConfig->httpsServerPort) {
      proxy.httpsEnabled = true;
      proxy.httpsServer =
          ProxyServer{*proxyConfig->httpsServerAddress, *proxyConfig->httpsServerPort};
    }
    // An absent flag keeps the default of ProxySettings.
    if (proxyConfig->excludeSimpleHostnames) {
      proxy.excludeSimpleHostnames = *proxyConfig->excludeSimpleHostnames;
    }
    if (proxyConfig->exceptionList) proxy.exceptionList = proxyConfig->exceptionList;
    if (proxyConfig->matchDomains) proxy.matchDomains = proxyConfig->matchDomains;
    // Any proxy configuration yields proxy settings, even if neither server was complete.
    proxySettings = std::move(proxy);
  }
}

}  // namespace zyvra::apple_extension
