#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/dns/domain_trie.hpp"
#include "dravik/dns/nameserver.hpp"
#include "dravik/net/ip_net.hpp"

namespace tarvonic::app {

enum class EnhancedMode : std::uint8_t { Normal = 0, FakeIp = 1 };

// The `dns` section.
struct DnsConfig {
  bool enable = false;
  std::string listen;
  std::vector<dns::NameServer> nameserver;
  EnhancedMode enhanced_mode = EnhancedMode::Normal;
  std::shared_ptr<const dns::DomainTrie> hosts;           // null when the key is absent
  std::optional<net::Ipv4Net> fake_ip_range;
  std::shared_ptr<const dns::DomainTrie> fake_ip_filter;  // null when the key is absent
};

}  // namespace tarvonic::app
