#pragma once

#include <string_view>

#include "session/session.hpp"

namespace tarvonic::router {

// One rule of the router. Rules are immutable once built and shared by every routing task.
class Rule {
 public:
  virtual ~Rule() = default;
  virtual bool matches(const Session& session) const = 0;
  // Whether the router should resolve a domain destination before asking `matches`.
  virtual bool should_resolve_ip() const = 0;
  // Kind and argument as the router's match line shows them.
  virtual std::string_view rule_type() const = 0;
  virtual std::string_view payload() const = 0;
};

// Matches every session; the router always ends with one.
class MatchRule final : public Rule {
 public:
  bool matches(const Session&) const override { return true; }
  bool should_resolve_ip() const override { return false; }
  std::string_view rule_type() const override { return "MATCH"; }
  std::string_view payload() const override { return ""; }
};

}  // namespace tarvonic::router
