/*
 * Tests the destination host against the payload by equality, suffix or substring. host_of gives
 * null for a socket address, so each test checks the pointer before reading the host.
 */
#include "router/domain_rule.hpp"

namespace tarvonic::router {

const std::string* DomainRuleBase::host_of(const Session& session) {
  return session.destination.is_domain() ? &session.destination.domain().host : nullptr;
}

bool DomainRule::matches(const Session& session) const {
  const std::string* host = host_of(session);
  return host != nullptr && *host == payload_;
}

bool DomainSuffixRule::matches(const Session& session) const {
  const std::string* host = host_of(session);
  return host != nullptr && std::string_view(*host).ends_with(payload_);
}

bool DomainKeywordRule::matches(const Session& session) const {
  const std::string* host = host_of(session);
  // A hit may lie inside a label: "ads" matches loads.example.com.
  return host != nullptr && host->find(payload_) != std::string::npos;
}

}  // namespace tarvonic::router
