#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "router/rule.hpp"

namespace tarvonic::router {

// A rule with the outbound it names and the per-rule options that a match copies into the
// session.
struct RuleEntry {
  std::string target;
  std::optional<std::string> source_name;  // "source=<name>"
  std::unique_ptr<const Rule> rule;
  std::optional<boost::asio::ip::address_v4> outbound_ip;  // "outbound=<IPv4>"

  // Reads the first "source=" option and the first "outbound=" option that holds a valid
  // dotted-decimal IPv4 address; other options are ignored.
  static RuleEntry make(std::string target, std::unique_ptr<const Rule> rule,
                        const std::vector<std::string>& options);
};

}  // namespace tarvonic::router
