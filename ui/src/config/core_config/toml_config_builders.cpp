/*
 * Turns the builders' optional inputs into configuration records. ConfigBuilder::build() is the
 * top of the chain: it checks its own inputs and calls build() on the profile, DNS, TUN and proxy
 * builders. The first missing required input throws out of the whole chain, so no half-filled
 * record is returned. Only presence is checked, not content, and the builders are read but not
 * changed.
 */
#include "config/core_config/toml_config_builders.hpp"

#include <stdexcept>
#include <string_view>

namespace appcore::config {
namespace {

// Returns a reference into the builder's own optional; the copy is made when the caller stores it
// in a record. False, 0, an empty text and an empty list all pass. A missing sni gives
// "ProxiesBuilder: sni was never given".
template <class T>
const T& required(const std::optional<T>& value, std::string_view builder, std::string_view input) {
  if (!value) {
    throw std::logic_error(std::string(builder) + ": " + std::string(input) + " was never given");
  }
  return *value;
}

}  // namespace

TomlConfigProfile ProfileBuilder::build() const {
  return {.storeFakeIp = required(storeFakeIp, "ProfileBuilder", "storeFakeIp")};
}

TomlConfigDns DnsBuilder::build() const {
  constexpr std::string_view self = "DnsBuilder";
  // Designated initializers must follow the order in which TomlConfigDns declares its fields. They
  // are also evaluated in that order, so with several inputs missing the first one listed is
  // reported.
  return {
      .enable = required(enable, self, "enable"),
      .listen = required(listen, self, "listen"),
      .enhancedMode = required(enhancedMode, self, "enhancedMode"),
      .fakeIpRange = required(fakeIpRange, self, "fakeIpRange"),
      .nameserver = required(nameserver, self, "nameserver"),
      .defaultNameserver = required(defaultNameserver, self, "defaultNameserver"),
  };
}

TomlConfigTun TunBuilder::build() const {
  constexpr std::string_view self = "TunBuilder";
  return {
      .enable = required(enable, self, "enable"),
      .dnsHijack = required(dnsHijack, self, "dnsHijack"),
      .autoRoute = required(autoRoute, self, "autoRoute"),
      .autoDetectInterface = required(autoDetectInterface, self, "autoDetectInterface"),
  };
}

TomlConfigProxies ProxiesBuilder::build() const {
  constexpr std::string_view self = "ProxiesBuilder";
  TomlConfigProxies proxy;
  proxy.name = required(name, self, "name");
  proxy.protocol = required(protocol, self, "protocol");
  proxy.server = required(server, self, "server");
  proxy.sni = required(sni, self, "sni");
  proxy.port = required(port, self, "port");
  // Copied without a check: an unset input stays an empty field, and toJson() then leaves its key
  // out. The smux fields below work the same way.
  proxy.udpPort = udpPort;
  proxy.password = required(password, self, "password");
  proxy.alpn = required(alpn, self, "alpn");
  proxy.skipCertVerify = required(skipCertVerify, self, "skipCertVerify");
  proxy.routerName = required(routerName, self, "routerName");
  proxy.sourceName = required(sourceName, self, "sourceName");
  proxy.quic = required(quic, self, "quic");
  proxy.quicMaxStreamInConn = required(quicMaxStreamInConn, self, "quicMaxStreamInConn");
  proxy.amux = required(amux, self, "amux");
  proxy.amuxMaxAccepts = required(amuxMaxAccepts, self, "amuxMaxAccepts");
  proxy.amuxConcurrency = required(amuxConcurrency, self, "amuxConcurrency");
  proxy.enableSession = required(enableSession, self, "enableSession");
  proxy.smux = smux;
  proxy.smuxConcurrency = smuxConcurrency;
  proxy.smuxSessionLifetime = smuxSessionLifetime;
  return proxy;
}

TomlConfigEntity ConfigBuilder::build() const {
  constexpr std::string_view self = "ConfigBuilder";
  // Fields start out empty. tunFd is not assigned below, so "tun_fd" stays out of the map.
  TomlConfigEntity config;
  config.port = required(port, self, "port");
  config.socksPort = required(socksPort, self, "socksPort");
  config.allowLan = false;
  config.bindAddress = "*";
  config.logLevel = required(logLevel, self, "logLevel");
  config.ipv6 = false;
  config.inboundSendBuffer = kBufferSize;
  config.inboundRecvBuffer = kBufferSize;
  config.outboundSendBuffer = kBufferSize;
  config.outboundRecvBuffer = kBufferSize;
  config.clientVersion = required(clientVersion, self, "clientVersion");
  config.rules = required(rules, self, "rules");
  // A missing section is reported as an input of ConfigBuilder, but a missing input inside it
  // under the section's own builder, as in "DnsBuilder: listen was never given".
  config.profile = required(profileBuilder, self, "profileBuilder").build();
  config.dns = required(dnsBuilder, self, "dnsBuilder").build();
  config.tun = required(tunBuilder, self, "tunBuilder").build();
  std::vector<TomlConfigProxies> proxies;
  // Keeps the given order. An empty list is accepted and yields a present but empty proxies field.
  for (const auto& builder : required(proxiesBuilders, self, "proxiesBuilders")) {
    proxies.push_back(builder.build());
  }
  config.proxies = std::move(proxies);
  return config;
}

}  // namespace appcore::config
