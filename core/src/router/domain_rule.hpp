#pragma once

#include <string>
#include <string_view>

#include "router/rule.hpp"

namespace tarvonic::router {

// The three domain kinds compare bytes of the destination host as received: with case, no
// trailing-dot or label logic. A socket-address destination never matches.

class DomainRule final : public Rule {
 public:
  explicit DomainRule(std::string payload) : payload_(std::move(payload)) {}
  bool matches(const Session& session) const override;
  bool should_resolve_ip() const override { return false; }
  std::string_view rule_type() const override { return "DOMAIN"; }
  std::string_view payload() const override { return payload_; }

 private:
  std::string payload_;
};

// A plain text suffix: example.com also matches badexample.com.
class DomainSuffixRule final : public Rule {
 public:
  explicit DomainSuffixRule(std::string payload) : payload_(std::move(payload)) {}
  bool matches(const Session& session) const override;
  bool should_resolve_ip() const override { return false; }
  std::string_view rule_type() const override { return "DOMAIN-SUFFIX"; }
  std::string_view payload() const override { return payload_; }

 private:
  std::string payload_;
};

class DomainKeywordRule final : public Rule {
 public:
  explicit DomainKeywordRule(std::string payload) : payload_(std::move(payload)) {}
  bool matches(const Session& session) const override;
  bool should_resolve_ip() const override { return false; }
  std::string_view rule_type() const override { return "DOMAIN-KEYWORD"; }
  std::string_view payload() const override { return payload_; }

 private:
  std::string payload_;
};

}  // namespace tarvonic::router
