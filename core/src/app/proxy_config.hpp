#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/toml_error.hpp"

namespace tarvonic::app {

// One entry of `proxies`; every field may be absent. Defaults belong to the outbound builder.
struct Proxy {
  std::optional<std::string> name;
  std::optional<std::string> protocol;
  std::optional<std::string> server;
  std::optional<std::string> sni;
  std::optional<std::uint16_t> port;
  std::optional<std::string> password;
  std::optional<bool> quic;
  std::optional<std::uint32_t> quic_max_stream_in_conn;
  std::optional<bool> smux;
  std::optional<std::uint32_t> smux_concurrency;
  std::optional<std::uint32_t> smux_session_lifetime;
  std::optional<std::vector<std::string>> alpn;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> source_name;
  std::optional<std::string> router_name;
  std::optional<bool> enable_session;
  std::optional<std::uint32_t> udp_port;
  std::optional<std::string> interface_name;
  std::optional<std::string> outbound;
  std::optional<std::vector<std::uint16_t>> backup_ports;

  bool operator==(const Proxy&) const = default;
};

// One element of `proxies`: a table, or an array of all twenty values in field order.
Read<Proxy> read_proxy(const TomlValue& value);

}  // namespace tarvonic::app
