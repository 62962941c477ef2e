/*
 * Takes an inbound flow from its destination to a working outbound. Each dispatch first calls
 * route, which maps a fake address back to its name and asks the router for an outbound name, then
 * lookup, which turns that name into a connector. TCP flows go on through connect_via, which
 * bounds the connect and wraps the stream for counting, and dispatch_tcp then relays until the
 * tunnel ends; UDP flows open a datagram socket directly. The router and outbound map sit behind
 * async locks held just long enough to copy a pointer.
 */
#include "dispatcher/dispatcher.hpp"

#include <fmt/format.h>

#include "context/context.hpp"
#include "dispatcher/deadline.hpp"
#include "dispatcher/relay.hpp"
#include "dravik-tracing/log.hpp"
#include "dravik/fakeip/fake_ip_pool.hpp"
#include "router/router.hpp"
#include "statistic/mon_stream.hpp"
#include "statistic/traffic_totals.hpp"

namespace tarvonic::dispatcher {

namespace asio = boost::asio;

std::string fake_record_missing(const asio::ip::address_v4& ip) {
  return fmt::format("fake DNS record {} missing", ip.to_string());
}

// The name stays empty both for an address outside the pool and for a pool address with no record,
// so callers must look at in_pool to tell the two apart. Both questions are asked inside one call
// of with, so they see the same state of the pool.
FakeIpMapping map_fake_ip(fakeip::SharedFakeIpPool& pool, const asio::ip::address_v4& ip) {
  return pool.with([&](fakeip::FakeIpPool& p) {
    FakeIpMapping out;
    out.in_pool = p.is_fake_ip(ip);
    if (out.in_pool) out.name = p.store().get_by_ip(ip);
    return out;
  });
}

std::shared_ptr<outbound::OutboundConnector> get_outbound(const app::OutboundMap& map,
                                                          std::string_view name) {
  auto it = map.find(std::string(name));
  return it == map.end() ? nullptr : it->second;
}

Dispatcher::Dispatcher(std::shared_ptr<const CoreContext> core,
                       std::shared_ptr<router::Router> router, app::OutboundMap outbounds,
                       std::shared_ptr<const outbound::SessionDataSource> sessions)
    : core_(std::move(core)),
      router_(std::move(router)),
      outbounds_(std::move(outbounds)),
      sessions_(std::move(sessions)) {}

// With the mode off, or for a name, an IPv6 address or an address outside the pool, the session
// passes unchanged and the result is success. A pool address without a name is the one failure,
// since there is no real destination to put in its place.
Result<void> Dispatcher::resolve_fake_ip(const CoreContext& core, Session& session) {
  if (!core.fake_ip_mode || !session.destination.is_socket()) return {};
  const SocketAddr dest = session.destination.socket_addr();
  if (!dest.address().is_v4()) return {};
  const auto ip = dest.address().to_v4();
  // The pool is dereferenced only past the mode check, so fake_ip_pool must be set whenever
  // fake_ip_mode is on.
  FakeIpMapping mapping = map_fake_ip(*core.fake_ip_pool, ip);
  if (!mapping.in_pool) return {};
  if (mapping.name) {
    // The port is kept: a fake address on port 443 becomes its name on port 443, and the router
    // then matches on the name.
    session.destination = Address(std::move(*mapping.name), dest.port());
    return {};
  }
  std::string text = fake_record_missing(ip);
  TV_DEBUG(kDispatcherTarget, "{}", text);
  return fail(ErrorKind::Other, std::move(text));
}

asio::awaitable<Result<std::string>> Dispatcher::route(Session& session) {
  if (auto mapped = resolve_fake_ip(*core_, session); !mapped) {
    co_return std::unexpected(mapped.error());
  }
  // Only the pointer is read under the lock: the route's own resolution may wait on the network,
  // and the router keeps the rule set it started with.
  auto router = co_await router_.load();
  if (!router) co_return std::unexpected(router.error());
  std::string name = co_await (*router)->route(*core_->context, session);
  session.outbound = name;
  co_return name;
}

asio::awaitable<Result<std::shared_ptr<outbound::OutboundConnector>>> Dispatcher::lookup(
    std::string_view name) {
  // Declared outside the block so that this reference outlives the read guard: the map is unlocked
  // before the caller starts to connect, and a slow connect does not hold up a reload.
  std::shared_ptr<outbound::OutboundConnector> outbound;
  {
    auto map = co_await outbounds_.read();
    if (!map) co_return std::unexpected(map.error());
    outbound = get_outbound(**map, name);
  }
  if (!outbound) co_return fail(ErrorKind::Other, fmt::format("{}{}", kMissingOutbound, name));
  co_return outbound;
}

asio::awaitable<Result<std::unique_ptr<statistic::MonProxyStream>>> Dispatcher::connect_via(
    const std::shared_ptr<outbound::OutboundConnector>& outbound, const Session& session) {
  const auto start = std::chrono::steady_clock::now();
  // The attempt may outlive this call when the bound passes, so it owns copies of what it reads.
  auto attempt = [outbound, core = core_, flow = std::make_shared<const Session>(session)] {
    // The references passed here point into flow and core, which the captures keep alive. Since
    // flow is a shared_ptr, copying the attempt into its own task does not copy the session again.
    return outbound->connect_stream(core->context, *flow, *core->dial);
  };
  auto connected = co_await run_with_deadline<outbound::ProxyStreamPtr>(connect_timeout_, attempt);
  if (!connected) co_return std::unexpected(connected.error());

  // Wrapped only after a successful connect, so a failed or timed-out attempt creates no counting
  // stream.
  auto stream = std::make_unique<statistic::MonProxyStream>(session.session_id, session.source,
                                                            session.destination,
                                                            std::move(*connected), core_->totals);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  TV_DEBUG(kDispatcherTarget, "connect remote costs {}ms, stream_id: {}", ms, session.id_text());
  co_return stream;
}

asio::awaitable<Result<std::unique_ptr<statistic::MonProxyStream>>> Dispatcher::connect_tcp(
    Session& session) {
  auto name = co_await route(session);
  if (!name) co_return std::unexpected(name.error());
  auto outbound = co_await lookup(*name);
  if (!outbound) co_return std::unexpected(outbound.error());
  co_return co_await connect_via(*outbound, session);
}

asio::awaitable<Result<void>> Dispatcher::dispatch_tcp(Session& session,
                                                       outbound::ProxyStream& inbound) {
  auto name = co_await route(session);
  if (!name) co_return std::unexpected(name.error());
  // Held until the relay ends, so a reload that drops this outbound leaves the flow alone.
  auto outbound = co_await lookup(*name);
  if (!outbound) co_return std::unexpected(outbound.error());
  auto stream = co_await connect_via(*outbound, session);
  if (!stream) co_return std::unexpected(stream.error());

  // Taken after routing, so a fake destination appears in the log under its name.
  const std::string src = to_string(session.source);
  const std::string dst = session.destination.to_string();
  TV_DEBUG(kDispatcherTarget, "established tcp tunnel {} <-> {} with {}", src, dst,
           session.outbound);
  auto counts = co_await relay_sides(inbound, **stream);
  if (counts) {
    TV_DEBUG(kDispatcherTarget, "tcp tunnel {} <-> {} ({}) closed, L2R {} bytes, R2L {} bytes", src,
             dst, session.outbound, counts->left_to_right, counts->right_to_left);
  } else if (counts.error().on_left && peer_went_away(counts.error().error)) {
    // The client closed while the server still sent: an ordinary end of a tunnel.
    TV_DEBUG(kDispatcherTarget, "tcp tunnel {} <-> {} ({}) closed with error: {}", src, dst,
             session.outbound, counts.error().error.text());
  } else {
    TV_ERROR(kDispatcherTarget, "tcp tunnel {} <-> {} ({}) closed with error: {}", src, dst,
             session.outbound, counts.error().error.text());
  }
  // Resets the unique_ptr inside the Result, so the outbound stream is destroyed here and not
  // later with the coroutine frame.
  stream->reset();
  co_return Result<void>{};
}

asio::awaitable<Result<outbound::OutboundDatagramPtr>> Dispatcher::dispatch_udp(Session& session) {
  auto name = co_await route(session);
  if (!name) co_return std::unexpected(name.error());
  // Set before connect_datagram is given the session. Without a source it becomes null, so data
  // from an earlier dispatch does not linger.
  session.session_data = sessions_ ? sessions_->lookup(*name) : nullptr;
  auto outbound = co_await lookup(*name);
  if (!outbound) co_return std::unexpected(outbound.error());
  co_return co_await (*outbound)->connect_datagram(core_->context, session, *core_->dial);
}

}  // namespace tarvonic::dispatcher
