#pragma once

// The only way to fill the configuration records. Each builder holds what it is given and makes a
// new, independent record on every build(); a required input never given is a programming error
// (std::logic_error naming the builder and the input).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/core_config/toml_config_entity.hpp"

namespace appcore::config {

struct ProfileBuilder {
  std::optional<bool> storeFakeIp;

  TomlConfigProfile build() const;
};

struct DnsBuilder {
  std::optional<bool> enable;
  std::optional<std::string> listen;
  std::optional<std::string> enhancedMode;
  std::optional<std::string> fakeIpRange;
  std::optional<std::vector<std::string>> nameserver;
  std::optional<std::vector<std::string>> defaultNameserver;

  TomlConfigDns build() const;
};

struct TunBuilder {
  std::optional<bool> enable;
  std::optional<std::vector<std::string>> dnsHijack;
  std::optional<bool> autoRoute;
  std::optional<bool> autoDetectInterface;

  TomlConfigTun build() const;
};

struct ProxiesBuilder {
  std::optional<std::string> name;
  std::optional<std::string> protocol;
  std::optional<std::string> server;
  std::optional<std::string> sni;
  std::optional<std::int64_t> port;
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> alpn;
  std::optional<bool> skipCertVerify;
  std::optional<std::string> routerName;
  std::optional<std::string> sourceName;
  std::optional<bool> quic;
  std::optional<std::int64_t> quicMaxStreamInConn;
  std::optional<bool> enableSession;
  std::optional<bool> amux;
  std::optional<std::int64_t> amuxConcurrency;
  std::optional<std::int64_t> amuxMaxAccepts;
  // Optional: empty in this system.
  std::optional<std::int64_t> udpPort;
  std::optional<bool> smux;
  std::optional<std::int64_t> smuxConcurrency;
  std::optional<std::int64_t> smuxSessionLifetime;

  TomlConfigProxies build() const;
};

// Sets "allow_lan" false, "bind_address" "*", "ipv6" false and the four buffers 8192 itself.
struct ConfigBuilder {
  static constexpr std::int64_t kBufferSize = 8192;

  std::optional<std::int64_t> port;
  std::optional<std::int64_t> socksPort;
  std::optional<std::string> logLevel;
  std::optional<std::string> clientVersion;
  std::optional<std::vector<std::string>> rules;
  std::optional<ProfileBuilder> profileBuilder;
  std::optional<DnsBuilder> dnsBuilder;
  std::optional<TunBuilder> tunBuilder;
  std::optional<std::vector<ProxiesBuilder>> proxiesBuilders;

  TomlConfigEntity build() const;
};

}  // namespace appcore::config
