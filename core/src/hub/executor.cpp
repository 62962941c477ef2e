#include "hub/executor.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dns/dns_core.hpp"
#include "app/dns/hosts.hpp"
#include "app/inbound/dns/dns_server.hpp"
#include "app/init.hpp"
#include "app/listen_addr.hpp"
#include "app/loader.hpp"
#include "context/context.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "dravik/dns/resolver.hpp"
#include "dravik/fakeip/fake_ip_pool.hpp"
#include "hub/core_options.hpp"
#include "hub/interface_configurator.hpp"
#include "hub/tun_fd.hpp"
#include "inbound/http/server.hpp"
#include "inbound/socks/socks_server.hpp"
#include "inbound/tproxy/tproxy_server.hpp"
#include "inbound/tun/tun_inbound.hpp"
#include "outbound/trojanx/control_connection.hpp"
#include "outbound/trojanx/session_manager.hpp"
#include "router/router.hpp"
#include "statistic/traffic_totals.hpp"

namespace tarvonic::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSystemHostsFile = "/etc/hosts";
constexpr std::string_view kMissingFakeIpRange =
    "fake-ip mode needs dns.fake_ip_range: the fake-IP range is missing";

std::chrono::seconds to_seconds(const std::optional<std::chrono::nanoseconds>& d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d.value_or(std::chrono::seconds(15)));
}

// The HTTP, SOCKS and transparent-redirect listeners all take the configuration's inbound
// socket options.
inbound::listener::InboundSocketOptions inbound_options(const CoreOptions& options) {
  return {.keep_alive = to_seconds(options.inbound.keepalive),
          .no_delay = options.inbound.nodelay,
          .send_buffer_size = options.inbound.send_buffer_size,
          .recv_buffer_size = options.inbound.recv_buffer_size,
          .fast_open = options.inbound.fastopen};
}

// The session manager never ends by itself; ending at all is the instance's end.
using TaskBody = std::function<asio::awaitable<Result<void>>()>;

// A listener that ends says which one it was and where it listened ("HTTP proxy on
// 127.0.0.1:7890: Address already in use"); the error's own text stays as it was.
asio::awaitable<Result<void>> labelled(std::string what, TaskBody body) {
  auto ended = co_await body();
  if (!ended) co_return fail(ended.error().context(std::move(what)));
  co_return ended;
}

std::string listen_text(const app::ServerAddr& addr) {
  if (const auto* sa = std::get_if<SocketAddr>(&addr)) return to_string(*sa);
  const auto& name = std::get<app::DomainAddr>(addr);
  return fmt::format("{}:{}", name.host, name.port);
}

asio::awaitable<Result<void>> run_session_manager(
    std::shared_ptr<outbound::trojanx::SessionManager> sessions) {
  co_await sessions->run();
  co_return fail(ErrorKind::Other, "session manager stopped");
}

}  // namespace

asio::awaitable<Result<Executor>> start_executor(
    StartArgs args, std::string key, std::shared_ptr<InterfaceConfigurator> configurator) {
  auto ex = co_await asio::this_coro::executor;

  // 1. The configuration, as the loader reads it.
  auto loaded = app::load_config(args.config_path, key);
  if (!loaded) co_return fail(loaded.error().to_error());
  app::Config config = std::move(*loaded);

  // 2, 3. Process-wide set-up once, then this configuration's log level.
  if (auto r = config::init(args.home_dir, config); !r) co_return fail(r.error());
  if (config.log_level) {
    if (auto r = config::set_log_level(*config.log_level); !r) co_return fail(r.error());
  }

  // 4. Options, with the default fake-IP pool.
  auto built = CoreOptions::from_config(config);
  if (!built) co_return fail(built.error());
  CoreOptions options = std::move(*built);

  // 5. The resolver over the configured name servers, set before the context is shared. Without
  // name servers, host names go to the hosts file and then the system; DNS forwarding fails.
  auto hosts = std::make_shared<const app::dns::HostsTable>(
      app::dns::HostsTable::read_file(std::string(kSystemHostsFile)));
  std::shared_ptr<dns::Resolver> resolver;
  if (!config.dns.nameserver.empty()) {
    resolver = dns::Resolver::from_name_servers(config.dns.nameserver, options.bind_interface());
  }
  if (auto r = Context::set_dns_resolver(options.context, resolver); !r) co_return fail(r.error());
  auto known = [hosts](const std::string& host) { return hosts->addresses(host); };
  if (auto r = Context::set_known_hosts(options.context, known); !r) co_return fail(r.error());

  // 6. The configured pool in fake-ip mode.
  if (options.fake_ip_mode) {
    if (!config.dns.fake_ip_range)
      co_return fail(ErrorKind::InvalidInput, std::string(kMissingFakeIpRange));
    auto pool = fakeip::FakeIpPool::create(kFakeIpPoolSize, config.dns.fake_ip_filter,
                                           *config.dns.fake_ip_range,
                                           config.profile.store_fake_ip.value_or(false));
    if (!pool) co_return fail(pool.error());
    options.fake_ip_pool = std::make_shared<fakeip::SharedFakeIpPool>(std::move(*pool));
  }

  // 7. The DNS core over the system hosts file, the fake-IP pool (fake-ip mode) and the resolver.
  auto dns_core = app::dns::DnsCore::create(dns::ResolverHolder(resolver), hosts,
                                            options.fake_ip_mode ? options.fake_ip_pool : nullptr);

  // 8. From here on the options are shared and read only, but for the interface name.
  auto shared = std::make_shared<const CoreOptions>(std::move(options));

  auto tasks = TaskSet::create(ex);
  auto abort_all = [&tasks] { tasks->cancel_all(); };

  // 9. The local DNS server; a bad listen text ends that task, not the start.
  if (config.dns.enable) {
    auto dns_server = [listen = config.dns.listen, dns_core]() {
      TaskBody run = [listen, dns_core] {
        return app::inbound::dns::DnsServer::run(listen, dns_core);
      };
      return labelled("DNS server on " + listen, std::move(run));
    };
    tasks->spawn("dns server", dns_server);
  }

  // 10. The router.
  auto router = router::Router::from_rules(config.rules);
  if (!router) {
    abort_all();
    co_return fail(router.error());
  }

  // 11, 12. The session manager and the dispatcher.
  auto control_tls = outbound::trojanx::make_control_tls_config();
  if (!control_tls) {
    abort_all();
    co_return fail(control_tls.error());
  }
  auto core_context = std::make_shared<dispatcher::CoreContext>();
  core_context->context = shared->context;
  core_context->totals = std::make_shared<statistic::TrafficTotals>();
  core_context->fake_ip_pool = shared->fake_ip_pool;
  core_context->fake_ip_mode = shared->fake_ip_mode;
  core_context->dial = std::shared_ptr<const outbound::DialOptions>(shared, &shared->outbound);
  auto sessions = outbound::trojanx::SessionManager::create(
      std::move(*control_tls), shared->context, core_context->dial, config.session_servers);
  auto dispatch = std::make_shared<dispatcher::Dispatcher>(core_context, std::move(*router),
                                                           std::move(config.outbounds), sessions);

  // 13. The session manager runs for every configuration.
  auto session_task = [sessions]() { return run_session_manager(sessions); };
  tasks->spawn("session manager", session_task);

  // 14-16. The local listeners whose ports are set.
  auto listen_at = [&](std::uint16_t port) {
    return app::make_listen_addr(config.bind_address, port, config.allow_lan);
  };
  if (config.port != 0) {
    auto addr = listen_at(config.port);
    if (!addr) {
      abort_all();
      co_return fail(addr.error());
    }
    inbound::http::HttpServerSettings settings{.options = inbound_options(*shared)};
    auto http = [addr = *addr, settings, dispatch]() {
      TaskBody run = [addr, settings, dispatch] {
        return inbound::http::HttpProxyServer::run(addr, settings, dispatch);
      };
      return labelled("HTTP proxy on " + listen_text(addr), std::move(run));
    };
    tasks->spawn("http proxy", http);
  }
  if (config.socks_port != 0) {
    auto addr = listen_at(config.socks_port);
    if (!addr) {
      abort_all();
      co_return fail(addr.error());
    }
    auto server = std::make_shared<inbound::socks::SocksServer>();
    server->options = inbound_options(*shared);
    server->dispatcher = dispatch;
    server->mode = inbound::socks::Mode::TcpAndUdp;
    auto socks = [addr = *addr,
                  server = std::shared_ptr<const inbound::socks::SocksServer>(server)]() {
      TaskBody run = [addr, server] { return inbound::socks::SocksServer::run(server, addr); };
      return labelled("SOCKS proxy on " + listen_text(addr), std::move(run));
    };
    tasks->spawn("socks proxy", socks);
  }
  if (config.tproxy_port != 0) {
    auto addr = listen_at(config.tproxy_port);
    if (!addr) {
      abort_all();
      co_return fail(addr.error());
    }
    auto server = std::make_shared<inbound::tproxy::TproxyServer>();
    server->dispatcher = dispatch;
    server->mode = inbound::socks::Mode::TcpAndUdp;
    server->options = inbound_options(*shared);
    auto tproxy = [addr = *addr,
                   server = std::shared_ptr<const inbound::tproxy::TproxyServer>(server)]() {
      TaskBody run = [addr, server] { return inbound::tproxy::TproxyServer::run(server, addr); };
      return labelled("transparent proxy on " + listen_text(addr), std::move(run));
    };
    tasks->spawn("tproxy", tproxy);
  }

  // 17. The tun device.
  bool want_tun = config.tun_fd.has_value() || (config.tun && config.tun->enable);
  if (want_tun) {
    inbound::tun::TunDeviceConfig device;
    if (config.tun_fd) {
      TV_INFO(kExecutorTarget, "create tun device using tun_fd: {}", *config.tun_fd);
      auto adopted = adopt_tun_fd(*config.tun_fd);
      if (!adopted) {
        abort_all();
        co_return fail(adopted.error());
      }
      device.fd = *adopted;
    }
    auto tun = co_await inbound::tun::TunInbound::create(device, std::nullopt, shared->inbound,
                                                         dispatch, dns_core);
    if (!tun) {
      abort_all();
      co_return fail(tun.error());
    }
    // A device handed in is the caller's to configure.
    if (!config.tun_fd) {
      if (!configurator) configurator = std::make_shared<IpCommandConfigurator>();
      auto configured = configure_tun_interface(*configurator, (*tun)->name(),
                                                config.tun && config.tun->auto_route);
      if (!configured) {
        abort_all();
        co_return fail(configured.error());
      }
    }
    // The task list keeps copyable bodies; the inbound moves into the task when it starts.
    auto holder = std::make_shared<std::unique_ptr<inbound::tun::TunInbound>>(std::move(*tun));
    auto run_tun = [holder]() { return inbound::tun::TunInbound::run(std::move(*holder)); };
    tasks->spawn("tun", run_tun);
  }

  // 18. The reload task, outside the task list.
  auto reload_channel = std::make_shared<ReloadChannel>(ex, kReloadChannelCapacity);
  asio::co_spawn(ex,
                 reload_executor(args.config_path, key, reload_channel, shared, dispatch, sessions),
                 asio::detached);

  co_return Executor{tasks, reload_channel};
}

namespace {

void log_abandoned(const std::string& config_path, const std::string& why) {
  TV_ERROR(kExecutorTarget, "reload configuration file from: {} failed: {}", config_path, why);
}

}  // namespace

asio::awaitable<void> reload_executor(std::string config_path, std::string key,
                                      std::shared_ptr<ReloadChannel> reload_rx,
                                      std::shared_ptr<const CoreOptions> options,
                                      std::shared_ptr<dispatcher::Dispatcher> dispatch,
                                      std::shared_ptr<outbound::trojanx::SessionManager> sessions) {
  while (true) {
    auto [ec] = co_await reload_rx->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    TV_INFO(kExecutorTarget, "reloading configuration file from: {}", config_path);

    // Everything that can fail comes before the first change, so a failed reload leaves the
    // running configuration whole.
    auto loaded = app::load_config(config_path, key);
    if (!loaded) {
      log_abandoned(config_path, loaded.error().text());
      continue;
    }
    app::Config config = std::move(*loaded);
    if (config.log_level && !config::initialised()) {
      log_abandoned(config_path, "should call config::init() first");
      continue;
    }
    auto current_router = co_await dispatch->router().load();
    if (!current_router) {
      log_abandoned(config_path, current_router.error().chain_text());
      continue;
    }
    auto rules = (*current_router)->build_rules(config.rules);
    if (!rules) {
      log_abandoned(config_path, rules.error().chain_text());
      continue;
    }

    // The outbound map's write lock is the last wait; from there on the five parts are replaced
    // in one synchronous step. The router's rule set swaps under the router's own mutex, so its
    // holder needs no write lock.
    auto outbounds = co_await dispatch->outbounds().write();
    if (!outbounds) {
      log_abandoned(config_path, outbounds.error().chain_text());
      continue;
    }
    options->bind_interface()->set(config.interface_name);
    if (config.log_level) (void)config::set_log_level(*config.log_level);
    sessions->replace_servers(config.session_servers);
    (*current_router)->install_rules(std::move(*rules));
    app::OutboundMap& map = **outbounds;
    map.clear();
    for (auto& [name, connector] : config.outbounds) map.emplace(name, connector);
    outbounds->unlock();
    TV_INFO(kExecutorTarget, "reload configuration file from: {} completed", config_path);
  }
}

}  // namespace tarvonic::hub
