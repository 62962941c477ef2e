#pragma once

#include <string>
#include <string_view>

#include "router/ip_net.hpp"
#include "router/rule.hpp"

namespace tarvonic::router {

// An IP-range rule of one address family. It tests the source (SRC- kinds), or the destination
// when it is an address of the family, or else the address the router resolved for a domain.
template <bool V6>
class BasicIpCidrRule final : public Rule {
 public:
  BasicIpCidrRule(IpNet network, std::string payload, bool no_resolve, bool is_source)
      : network_(network),
        payload_(std::move(payload)),
        no_resolve_(no_resolve),
        is_source_(is_source) {}

  bool matches(const Session& session) const override;
  bool should_resolve_ip() const override { return !no_resolve_; }
  std::string_view rule_type() const override;
  std::string_view payload() const override { return payload_; }

  bool no_resolve() const { return no_resolve_; }
  bool is_source() const { return is_source_; }

 private:
  IpNet network_;
  std::string payload_;
  bool no_resolve_;
  bool is_source_;
};

using IpCidrRule = BasicIpCidrRule<false>;
using IpCidr6Rule = BasicIpCidrRule<true>;

extern template class BasicIpCidrRule<false>;
extern template class BasicIpCidrRule<true>;

}  // namespace tarvonic::router
