#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/toml_error.hpp"
#include "dravik/dns/domain_trie.hpp"
#include "dravik/dns/nameserver.hpp"
#include "dravik/net/ip_net.hpp"

namespace tarvonic::app {

enum class EnhancedMode : std::uint8_t { Normal = 0, FakeIp = 1 };

// The `dns` section.
struct DnsConfig {
  bool enable = false;
  std::string listen;
  std::vector<tarvonic::dns::NameServer> nameserver;
  EnhancedMode enhanced_mode = EnhancedMode::Normal;
  std::shared_ptr<const tarvonic::dns::DomainTrie> hosts;  // null when the key is absent
  std::optional<net::Ipv4Net> fake_ip_range;
  std::shared_ptr<const tarvonic::dns::DomainTrie> fake_ip_filter;  // null when the key is absent
};

// Readers of the section's values; each failure text ends the load of the whole document.
Read<std::vector<tarvonic::dns::NameServer>> deserialize_nameservers(
    const TomlValue& value,
    const tarvonic::dns::HostLookup& lookup = tarvonic::dns::system_host_lookup);
Read<EnhancedMode> deserialize_enhanced_mode(const TomlValue& value);
Read<std::shared_ptr<const tarvonic::dns::DomainTrie>> deserialize_hosts(const TomlValue& value);
Read<net::Ipv4Net> deserialize_fake_ip_range(const TomlValue& value);
Read<std::shared_ptr<const tarvonic::dns::DomainTrie>> deserialize_fake_ip_filter(
    const TomlValue& value);

// The whole section: a table, or an array of its values in field order.
Read<DnsConfig> read_dns_config(const TomlValue& value);

}  // namespace tarvonic::app
