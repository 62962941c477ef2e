#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "association/udp_reply_writer.hpp"
#include "context/context.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/tcp_stream.hpp"
#include "dravik/fakeip/fake_ip_pool.hpp"
#include "dravik/net/ip_net.hpp"
#include "proxy/trojanx/session_manager.hpp"
#include "router/router.hpp"
#include "router_test_support.hpp"
#include "statistic/traffic_totals.hpp"

namespace tarvonic::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The connectors of these tests never read their dial options, so one fixed record serves.
inline const proxy::DialOptions& unused_dial_options() {
  alignas(std::max_align_t) static const unsigned char storage[512] = {};
  return *reinterpret_cast<const proxy::DialOptions*>(storage);
}

inline std::shared_ptr<fakeip::SharedFakeIpPool> default_pool() {
  auto pool = fakeip::FakeIpPool::create(2048, nullptr, *net::parse_ipv4_net("198.18.0.0/16"),
                                         false);
  EXPECT_TRUE(pool);
  return std::make_shared<fakeip::SharedFakeIpPool>(std::move(*pool));
}

// The shared state of one test instance, with a resolver that answers from a table.
struct TestCore {
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<dispatcher::CoreContext> core = std::make_shared<dispatcher::CoreContext>();

  explicit TestCore(bool fake_ip_mode) {
    auto context = std::make_shared<Context>();
    EXPECT_TRUE(Context::set_dns_resolver(context, resolver));
    core->context = std::move(context);
    core->totals = std::make_shared<statistic::TrafficTotals>();
    core->fake_ip_pool = default_pool();
    core->fake_ip_mode = fake_ip_mode;
    core->dial = std::shared_ptr<const proxy::DialOptions>(std::shared_ptr<void>(),
                                                           &unused_dial_options());
  }

  // The fake address the pool hands out for `host`.
  asio::ip::address_v4 fake_ip(const std::string& host) {
    return core->fake_ip_pool->with([&](fakeip::FakeIpPool& p) { return p.lookup(host); });
  }
};

inline std::shared_ptr<router::Router> make_router(std::vector<router::RuleLine> rules) {
  auto built = router::Router::create_at(
      geoip_fixture_dir(), std::make_shared<const std::vector<router::RuleLine>>(std::move(rules)));
  EXPECT_TRUE(built) << built.error().text();
  return built ? *built : nullptr;
}

inline std::shared_ptr<dispatcher::Dispatcher> make_dispatcher(const TestCore& tc,
                                                               std::vector<router::RuleLine> rules,
                                                               app::OutboundMap outbounds) {
  return std::make_shared<dispatcher::Dispatcher>(
      tc.core, make_router(std::move(rules)), std::move(outbounds),
      std::make_shared<proxy::trojanx::SessionManager>());
}

// Connects to the session's destination itself, resolving a name through the context; counts
// its connections.
class LoopbackConnector final : public proxy::OutboundConnector {
 public:
  std::atomic<int> streams{0};

  proxy::awaitable<Result<proxy::ProxyStreamPtr>> connect_stream(
      const std::shared_ptr<Context>& context, const Session& session,
      const proxy::DialOptions&) override {
    ++streams;
    SocketAddr target;
    if (session.destination.is_domain()) {
      const auto& d = session.destination.domain();
      auto found = co_await context->resolve(d.host, d.port);
      if (!found) co_return std::unexpected(found.error());
      if (found->empty()) co_return fail(ErrorKind::Other, "no address");
      target = found->front();
    } else {
      target = session.destination.socket_addr();
    }
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(target, kAwait);
    if (ec) co_return fail(Error::from_code(ec));
    co_return std::make_unique<dispatcher::TcpStream>(std::move(socket));
  }
  proxy::awaitable<Result<proxy::OutboundDatagramPtr>> connect_datagram(
      const std::shared_ptr<Context>&, const Session&, const proxy::DialOptions&) override {
    co_return fail(ErrorKind::Unsupported, "no datagrams here");
  }
};

// Waits until `pred` holds, checking every few milliseconds, for at most `limit`.
inline asio::awaitable<bool> eventually(const std::function<bool()>& pred,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(kAwait);
  }
  co_return true;
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string as_text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace tarvonic::testing
