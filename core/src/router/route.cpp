/*
 * Walks one snapshot of the rules in order and returns the target of the first match. Before a
 * rule that wants an address is tested, a domain destination is resolved and the result stored in
 * the session, where that rule and later ones read it. Resolution is put off until then, so a
 * match by an earlier DOMAIN rule costs no lookup.
 */
#include <chrono>

#include "context/context.hpp"
#include "dravik-tracing/log.hpp"
#include "router/router.hpp"

namespace tarvonic::router {

namespace {

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  if (now <= start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

// Stores the first IPv4 address of one resolution of the destination, or none.
boost::asio::awaitable<bool> resolve_destination(const Context& context, Session& session) {
  // This reference is used after the suspension below, so the session must stay alive and keep its
  // destination until the coroutine ends.
  const Address::Domain& dest = session.destination.domain();
  const auto start = std::chrono::steady_clock::now();
  auto found = co_await context.resolve(dest.host, dest.port);
  if (!found) {
    TV_ERROR(kRouterTarget, "[DNS] resolve {} error: {}", dest.host, found.error().text());
    co_return false;
  }
  // Drops an older address, so that an answer without IPv4 does not leave it for the rules to
  // match.
  session.resolved_addr.reset();
  for (const SocketAddr& addr : *found) {
    if (addr.address().is_v4()) {
      session.resolved_addr = SocketAddr(addr.address(), dest.port);
      break;
    }
  }
  const std::int64_t ms = elapsed_ms(start);
  if (session.resolved_addr) {
    TV_DEBUG(kRouterTarget, "[DNS] {} --> {} ({}ms)", dest.host,
             session.resolved_addr->address().to_string(), ms);
  } else {
    TV_DEBUG(kRouterTarget, "[DNS] {} couldn't resolve any ip ({}ms)", dest.host, ms);
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<std::string> Router::route(const Context& context, Session& session) const {
  // A snapshot: a reload swaps in a new set without waiting for this route's resolution.
  const std::shared_ptr<const RuleSet> rules = this->rules();
  bool resolved = false;
  for (const RuleEntry& entry : rules->entries) {
    // An answer counts as resolved even without an IPv4 address, and later rules reuse it. An
    // error leaves the flag false, so the next rule that wants an address tries again. The current
    // rule is tested in either case.
    if (!resolved && entry.rule->should_resolve_ip() && session.destination.is_domain()) {
      resolved = co_await resolve_destination(context, session);
    }
    if (!entry.rule->matches(session)) continue;
    session.source_name = entry.source_name;
    session.session_data.reset();
    session.outbound_ip = entry.outbound_ip;
    TV_INFO(kRouterTarget, "[{}] {} --> {} match {}({}) using {}", to_string(session.network),
            to_string(session.source), session.destination.to_string(), entry.rule->rule_type(),
            entry.rule->payload(), entry.target);
    co_return entry.target;
  }
  // Unreachable while every rule set ends with a MATCH entry.
  co_return std::string(kDirect);
}

}  // namespace tarvonic::router
