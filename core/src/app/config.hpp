#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/dns_config.hpp"
#include "app/proxy_config.hpp"
#include "app/toml_error.hpp"
#include "dravik-tracing/log.hpp"

namespace tarvonic {
namespace outbound {
class OutboundConnector;
}
namespace app {

using LogLevel = tracing::Level;

struct Tun {
  bool enable = false;
  std::optional<std::vector<std::string>> dns_hijack;
  bool auto_route = false;
  bool auto_detect_interface = false;
};

struct Profile {
  std::optional<bool> store_fake_ip;
};

struct TracingConfig {
  std::optional<std::string> log_path;
  std::optional<std::uint64_t> max_file_size;
  std::optional<std::uint64_t> max_files;
};

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Duration&) const = default;
};

// One rule line as read.
struct RuleEntry {
  std::string rule_type;
  std::string payload;
  std::string target;
  std::vector<std::string> options;
  bool operator==(const RuleEntry&) const = default;
};

// A rule line split at every ","; the error is the whole line when it has no ",".
std::expected<RuleEntry, std::string> deserialize_rules(std::string_view line);

// Parameters of one trojanx session registration; defined with the outbound builder.
struct SessionServer;

using OutboundMap = std::unordered_map<std::string, std::shared_ptr<outbound::OutboundConnector>>;
using SessionServerMap = std::unordered_map<std::string, std::shared_ptr<const SessionServer>>;

struct Config {
  std::uint16_t port = 0;
  std::uint16_t socks_port = 0;
  std::uint16_t tproxy_port = 0;
  std::optional<std::string> bind_address;
  bool allow_lan = false;
  std::optional<std::int32_t> tun_fd;
  std::optional<Tun> tun;
  std::optional<std::string> interface_name;
  std::optional<LogLevel> log_level;
  std::optional<std::uint32_t> inbound_send_buffer;
  std::optional<std::uint32_t> inbound_recv_buffer;
  std::optional<std::uint32_t> outbound_send_buffer;
  std::optional<std::uint32_t> outbound_recv_buffer;
  std::optional<std::string> vpn_protect_path;
  std::optional<std::string> client_version;
  Profile profile;
  DnsConfig dns;
  TracingConfig tracing;
  std::optional<std::vector<RuleEntry>> rules;
  std::optional<std::vector<Proxy>> proxies;
  bool ipv6_first = false;
  bool no_delay = false;
  bool fast_open = false;
  std::optional<Duration> keep_alive;
  std::uint64_t nofile = 0;

  // Filled by the loader after reading; the document never sets them.
  OutboundMap outbounds;
  SessionServerMap session_servers;

  // The whole document; keys are taken in document order and the first failure decides.
  static std::expected<Config, TomlError> from_toml(std::string_view text);
};

}  // namespace app
}  // namespace tarvonic
