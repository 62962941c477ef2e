/*
 * Turns the records into JSON maps that keep their keys in insertion order.
 * TomlConfigEntity::toJson() is the root: it writes its plain fields and nests the maps of the
 * profile, DNS, TUN and proxy records. The order of the put() calls is therefore the order of the
 * keys, and moving a call changes the result.
 */
#include "config/core_config/toml_config_entity.hpp"

namespace appcore::config {
namespace {

// Puts the key only when the value is there; an empty text or list counts as there.
template <class T>
void put(OrderedJson& map, const char* key, const std::optional<T>& value) {
  // Tests whether a value is present, not what it is, so an optional holding false or 0 is still
  // written.
  if (value) map[key] = *value;
}

// A record that is present but has only empty fields still gets its key, with an empty map as the
// value.
template <class Record>
void putRecord(OrderedJson& map, const char* key, const std::optional<Record>& value) {
  if (value) map[key] = value->toJson();
}

// A default-constructed OrderedJson is null, which the TOML writer refuses. Starting from an
// object makes a record without values come out as an empty map.
OrderedJson emptyMap() { return OrderedJson::object(); }

}  // namespace

OrderedJson TomlConfigProfile::toJson() const {
  auto map = emptyMap();
  put(map, "store_fake_ip", storeFakeIp);
  return map;
}

OrderedJson TomlConfigDns::toJson() const {
  auto map = emptyMap();
  put(map, "enable", enable);
  put(map, "listen", listen);
  put(map, "enhanced_mode", enhancedMode);
  put(map, "fake_ip_range", fakeIpRange);
  put(map, "nameserver", nameserver);
  put(map, "default_nameserver", defaultNameserver);
  return map;
}

OrderedJson TomlConfigTun::toJson() const {
  auto map = emptyMap();
  put(map, "enable", enable);
  put(map, "dns_hijack", dnsHijack);
  put(map, "auto_route", autoRoute);
  put(map, "auto_detect_interface", autoDetectInterface);
  return map;
}

OrderedJson TomlConfigProxies::toJson() const {
  auto map = emptyMap();
  put(map, "name", name);
  put(map, "protocol", protocol);
  put(map, "server", server);
  put(map, "sni", sni);
  put(map, "port", port);
  put(map, "udp_port", udpPort);
  put(map, "password", password);
  put(map, "alpn", alpn);
  put(map, "skip_cert_verify", skipCertVerify);
  put(map, "router_name", routerName);
  put(map, "source_name", sourceName);
  put(map, "quic", quic);
  put(map, "quic_max_stream_in_conn", quicMaxStreamInConn);
  put(map, "amux", amux);
  put(map, "amux_max_accepts", amuxMaxAccepts);
  put(map, "amux_concurrency", amuxConcurrency);
  put(map, "enable_session", enableSession);
  put(map, "smux", smux);
  put(map, "smux_concurrency", smuxConcurrency);
  put(map, "smux_session_lifetime", smuxSessionLifetime);
  // "backup_ports" and "outbound" have no value in this system.
  return map;
}

// dump() without arguments gives compact text on a single line.
std::string TomlConfigProxies::toString() const { return toJson().dump(); }

OrderedJson TomlConfigEntity::toJson() const {
  auto map = emptyMap();
  put(map, "port", port);
  put(map, "socks_port", socksPort);
  put(map, "allow_lan", allowLan);
  put(map, "bind_address", bindAddress);
  put(map, "log_level", logLevel);
  put(map, "ipv6", ipv6);
  put(map, "inbound_send_buffer", inboundSendBuffer);
  put(map, "inbound_recv_buffer", inboundRecvBuffer);
  put(map, "outbound_send_buffer", outboundSendBuffer);
  put(map, "outbound_recv_buffer", outboundRecvBuffer);
  put(map, "tun_fd", tunFd);
  put(map, "client_version", clientVersion);
  put(map, "rules", rules);
  putRecord(map, "profile", profile);
  putRecord(map, "dns", dns);
  putRecord(map, "tun", tun);
  // A list of records fits neither helper. Starting from array() makes an empty list come out as
  // an empty array and not as null, so "proxies" is missing only when the field itself is empty.
  if (proxies) {
    auto list = OrderedJson::array();
    for (const auto& proxy : *proxies) list.push_back(proxy.toJson());
    map["proxies"] = std::move(list);
  }
  return map;
}

}  // namespace appcore::config
