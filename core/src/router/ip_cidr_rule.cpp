/*
 * Picks one address from the session and tests it against the network. An address of the other
 * family is passed over, so a rule with no suitable address does not match.
 */
#include "router/ip_cidr_rule.hpp"

#include <optional>

namespace tarvonic::router {

template <bool V6>
bool BasicIpCidrRule<V6>::matches(const Session& session) const {
  auto of_family = [](const boost::asio::ip::address& ip) { return ip.is_v6() == V6; };
  std::optional<boost::asio::ip::address> ip;
  if (is_source_) {
    if (of_family(session.source.address())) ip = session.source.address();
  } else if (session.destination.is_socket() &&
             of_family(session.destination.socket_addr().address())) {
    ip = session.destination.socket_addr().address();
  } else if (!no_resolve_ && session.resolved_addr && of_family(session.resolved_addr->address())) {
    // With no_resolve_ set, even an address resolved for an earlier rule is ignored, unlike in
    // GeoIpRule.
    ip = session.resolved_addr->address();
  }
  return ip && network_.contains(*ip);
}

template <bool V6>
std::string_view BasicIpCidrRule<V6>::rule_type() const {
  if constexpr (V6) {
    return is_source_ ? "SRC-IP-CIDR6" : "IP-CIDR6";
  } else {
    return is_source_ ? "SRC-IP-CIDR" : "IP-CIDR";
  }
}

// The header declares these extern and the member definitions are here, so both families must be
// instantiated here to link.
template class BasicIpCidrRule<false>;
template class BasicIpCidrRule<true>;

}  // namespace tarvonic::router
