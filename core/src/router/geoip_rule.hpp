#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "router/geoip.hpp"
#include "router/rule.hpp"

namespace tarvonic::router {

// Matches when the country of the destination address, or else of the address the router
// resolved, equals the code ignoring ASCII case. "no-resolve" only keeps the router from
// resolving for this rule; an address resolved for an earlier rule is still used.
class GeoIpRule final : public Rule {
 public:
  GeoIpRule(std::string country_code, std::shared_ptr<const GeoIpDatabase> database,
            bool no_resolve)
      : country_code_(std::move(country_code)),
        database_(std::move(database)),
        no_resolve_(no_resolve) {}

  bool matches(const Session& session) const override;
  bool should_resolve_ip() const override { return !no_resolve_; }
  std::string_view rule_type() const override { return "GEOIP"; }
  std::string_view payload() const override { return country_code_; }

  bool no_resolve() const { return no_resolve_; }

 private:
  std::string country_code_;
  std::shared_ptr<const GeoIpDatabase> database_;
  bool no_resolve_;
};

}  // namespace tarvonic::router
