#pragma once

// The tunnel core's configuration as the UI library describes it. Records are filled only by the
// builders (toml_config_builders.hpp) and leave the library as TOML text; an empty field is left
// out of the map, an empty text or list is written.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace appcore::config {

using OrderedJson = nlohmann::ordered_json;

struct TomlConfigProfile {
  std::optional<bool> storeFakeIp;

  OrderedJson toJson() const;
  friend bool operator==(const TomlConfigProfile&, const TomlConfigProfile&) = default;
};

struct TomlConfigDns {
  std::optional<bool> enable;
  std::optional<std::string> listen;
  std::optional<std::string> enhancedMode;
  std::optional<std::string> fakeIpRange;
  std::optional<std::vector<std::string>> nameserver;
  std::optional<std::vector<std::string>> defaultNameserver;

  OrderedJson toJson() const;
  friend bool operator==(const TomlConfigDns&, const TomlConfigDns&) = default;
};

struct TomlConfigTun {
  std::optional<bool> enable;
  std::optional<std::vector<std::string>> dnsHijack;
  std::optional<bool> autoRoute;
  std::optional<bool> autoDetectInterface;

  OrderedJson toJson() const;
  friend bool operator==(const TomlConfigTun&, const TomlConfigTun&) = default;
};

struct TomlConfigProxies {
  std::optional<std::string> name;
  std::optional<std::string> protocol;
  std::optional<std::string> server;
  std::optional<std::string> sni;
  std::optional<std::int64_t> port;
  std::optional<std::int64_t> udpPort;
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> alpn;
  std::optional<bool> skipCertVerify;
  std::optional<std::string> routerName;
  std::optional<std::string> sourceName;
  std::optional<bool> quic;
  std::optional<std::int64_t> quicMaxStreamInConn;
  std::optional<bool> amux;
  std::optional<std::int64_t> amuxMaxAccepts;
  std::optional<std::int64_t> amuxConcurrency;
  std::optional<bool> enableSession;
  std::optional<bool> smux;
  std::optional<std::int64_t> smuxConcurrency;
  std::optional<std::int64_t> smuxSessionLifetime;

  OrderedJson toJson() const;
  // The JSON text of toJson(); it carries the password, so it is never logged.
  std::string toString() const;
  friend bool operator==(const TomlConfigProxies&, const TomlConfigProxies&) = default;
};

struct TomlConfigEntity {
  std::optional<std::int64_t> port;
  std::optional<std::int64_t> socksPort;
  std::optional<bool> allowLan;
  std::optional<std::string> bindAddress;
  std::optional<std::string> logLevel;
  std::optional<bool> ipv6;
  std::optional<std::int64_t> inboundSendBuffer;
  std::optional<std::int64_t> inboundRecvBuffer;
  std::optional<std::int64_t> outboundSendBuffer;
  std::optional<std::int64_t> outboundRecvBuffer;
  std::optional<std::int64_t> tunFd;
  std::optional<std::string> clientVersion;
  std::optional<std::vector<std::string>> rules;
  std::optional<TomlConfigProfile> profile;
  std::optional<TomlConfigDns> dns;
  std::optional<TomlConfigTun> tun;
  std::optional<std::vector<TomlConfigProxies>> proxies;

  // Keys in the order the core's file lists them; "tracing", "Interface" and "Peer" have no
  // value in this system and never appear.
  OrderedJson toJson() const;
  friend bool operator==(const TomlConfigEntity&, const TomlConfigEntity&) = default;
};

}  // namespace appcore::config
