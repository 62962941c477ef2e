#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "common/error.hpp"
#include "dispatcher/async_rw_lock.hpp"
#include "outbound/outbound.hpp"
#include "outbound/session_data_source.hpp"
#include "session/session.hpp"

namespace tarvonic {
class Context;
namespace fakeip {
class SharedFakeIpPool;
}
namespace router {
class Router;
}
namespace statistic {
struct TrafficTotals;
class MonProxyStream;
}  // namespace statistic
}  // namespace tarvonic

namespace tarvonic::dispatcher {

inline constexpr const char* kDispatcherTarget = "tarvonic::dispatcher";
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::string_view kMissingOutbound = "missing outbound proxy: ";

// The instance's shared state that the dispatch roads and the outbounds' connect operations read;
// built once at start-up and never changed while the instance runs.
struct CoreContext {
  std::shared_ptr<Context> context;
  std::shared_ptr<statistic::TrafficTotals> totals;
  std::shared_ptr<fakeip::SharedFakeIpPool> fake_ip_pool;
  bool fake_ip_mode = false;
  std::shared_ptr<const outbound::DialOptions> dial;
};

// "fake DNS record <ip> missing"
std::string fake_record_missing(const boost::asio::ip::address_v4& ip);

// What the pool knows of an address: whether it is one of its fake addresses and, if so, the
// name paired with it. Holds the pool's lock for this one lookup.
struct FakeIpMapping {
  bool in_pool = false;
  std::optional<std::string> name;
};
FakeIpMapping map_fake_ip(fakeip::SharedFakeIpPool& pool, const boost::asio::ip::address_v4& ip);

// A new reference to the outbound of that name, or null.
std::shared_ptr<outbound::OutboundConnector> get_outbound(const app::OutboundMap& map,
                                                          std::string_view name);

using RouterSlot = AsyncRwLocked<std::shared_ptr<router::Router>>;
using OutboundSlot = AsyncRwLocked<app::OutboundMap>;

// Where every inbound flow meets the rules and the outbounds. One per instance, shared by the
// inbounds; a reload replaces the router and the outbounds through their write locks.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CoreContext> core, std::shared_ptr<router::Router> router,
             app::OutboundMap outbounds,
             std::shared_ptr<const outbound::SessionDataSource> sessions);

  // Maps a fake destination back to its name, routes, connects within 30 seconds and relays
  // both ways with `inbound` (borrowed) until both sides have ended. A relay failure is only
  // logged; the errors of the steps before it are returned and `inbound` is left untouched.
  boost::asio::awaitable<Result<void>> dispatch_tcp(Session& session,
                                                    outbound::ProxyStream& inbound);

  // The first steps of dispatch_tcp for inbounds that relay by themselves: the connected
  // outbound stream, already wrapped for counting.
  boost::asio::awaitable<Result<std::unique_ptr<statistic::MonProxyStream>>> connect_tcp(
      Session& session);

  // Routes the flow and opens its outbound datagram socket, with no time limit.
  boost::asio::awaitable<Result<outbound::OutboundDatagramPtr>> dispatch_udp(Session& session);

  // In fake-ip mode, replaces a destination inside the pool by the name paired with it.
  static Result<void> resolve_fake_ip(const CoreContext& core, Session& session);

  // Routes `session` (its fake address mapped back first) and stores the name in `outbound`.
  boost::asio::awaitable<Result<std::string>> route(Session& session);
  // The outbound of that name under the map's read lock, or "missing outbound proxy: <name>".
  boost::asio::awaitable<Result<std::shared_ptr<outbound::OutboundConnector>>> lookup(
      std::string_view name);

  // The bound of every stream connect; 30 seconds unless a test shortens it.
  void set_connect_timeout(std::chrono::steady_clock::duration limit) { connect_timeout_ = limit; }

  const std::shared_ptr<const CoreContext>& core() const { return core_; }
  RouterSlot& router() { return router_; }
  OutboundSlot& outbounds() { return outbounds_; }
  const std::shared_ptr<const outbound::SessionDataSource>& sessions() const { return sessions_; }

 private:
  boost::asio::awaitable<Result<std::unique_ptr<statistic::MonProxyStream>>> connect_via(
      const std::shared_ptr<outbound::OutboundConnector>& outbound, const Session& session);

  std::shared_ptr<const CoreContext> core_;
  RouterSlot router_;
  OutboundSlot outbounds_;
  std::shared_ptr<const outbound::SessionDataSource> sessions_;
  std::chrono::steady_clock::duration connect_timeout_ = kConnectTimeout;
};

}  // namespace tarvonic::dispatcher
