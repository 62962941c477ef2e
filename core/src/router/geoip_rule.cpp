/*
 * Compares the country of a session's address with the configured code. A socket destination is
 * looked up first, and the address the router resolved serves as the fallback.
 */
#include "router/geoip_rule.hpp"

namespace tarvonic::router {

namespace {

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool GeoIpRule::matches(const Session& session) const {
  if (session.destination.is_socket()) {
    if (auto code = database_->country_code(session.destination.socket_addr().address())) {
      // A country found here settles the result even when it differs; resolved_addr is tried only
      // when the destination has no code.
      return equal_ignore_ascii_case(*code, country_code_);
    }
  }
  if (!session.resolved_addr) return false;
  auto code = database_->country_code(session.resolved_addr->address());
  return code && equal_ignore_ascii_case(*code, country_code_);
}

}  // namespace tarvonic::router
