#pragma once

#include <string>
#include <string_view>

#include "router/rule.hpp"

namespace tarvonic::router {

// The domain kinds compare bytes of the destination host as received: with case, no
// trailing-dot or label logic. A socket-address destination never matches.
class DomainRuleBase : public Rule {
 public:
  bool should_resolve_ip() const override { return false; }
  std::string_view payload() const override { return payload_; }

 protected:
  explicit DomainRuleBase(std::string payload) : payload_(std::move(payload)) {}
  // The destination host, or null for a socket-address destination.
  static const std::string* host_of(const Session& session);

  std::string payload_;
};

class DomainRule final : public DomainRuleBase {
 public:
  explicit DomainRule(std::string payload) : DomainRuleBase(std::move(payload)) {}
  bool matches(const Session& session) const override;
  std::string_view rule_type() const override { return "DOMAIN"; }
};

// A plain text suffix: example.com also matches badexample.com.
class DomainSuffixRule final : public DomainRuleBase {
 public:
  explicit DomainSuffixRule(std::string payload) : DomainRuleBase(std::move(payload)) {}
  bool matches(const Session& session) const override;
  std::string_view rule_type() const override { return "DOMAIN-SUFFIX"; }
};

class DomainKeywordRule final : public DomainRuleBase {
 public:
  explicit DomainKeywordRule(std::string payload) : DomainRuleBase(std::move(payload)) {}
  bool matches(const Session& session) const override;
  std::string_view rule_type() const override { return "DOMAIN-KEYWORD"; }
};

}  // namespace tarvonic::router
