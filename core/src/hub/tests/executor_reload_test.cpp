// The reload task driven directly: the five parts it replaces change together or not at all.
// Logging and the configuration folder are process-wide, so each case runs in a forked child.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/init.hpp"
#include "app/loader.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "hub/core_options.hpp"
#include "hub/executor.hpp"
#include "outbound/trojanx/session_manager.hpp"
#include "router/router.hpp"
#include "statistic/traffic_totals.hpp"

namespace tarvonic::hub {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tarvonic::testing::run_in_child;
using tarvonic::testing::TempDir;

// An absolute path from the build's source folder, so the tests don't depend on the working
// directory.
const std::string kGeoIp =
    std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/geoip/GeoIP2-Country.mmdb";

// Without enable_session the entry shows up among the outbounds but not among the session servers.
// The protocol is a parameter so that one case can name one that can't be built.
std::string proxy_entry(const std::string& name, const std::string& protocol = "trojan") {
  return "[[proxies]]\nname = \"" + name + "\"\nprotocol = \"" + protocol +
         "\"\nserver = \"127.0.0.1\"\nport = 443\nsni = \"relay.test\"\npassword = \"pw\"\n";
}

// A trojanx entry that registers a session.
std::string session_entry(const std::string& name) {
  // This entry counts twice in what a core shows: as an outbound and as a session server.
  return "[[proxies]]\nname = \"" + name +
         "\"\nprotocol = \"trojanx\"\nserver = \"127.0.0.1\"\nport = 443\nsni = \"relay.test\"\n"
         "password = \"pw\"\nenable_session = true\n";
}

// A configuration with the given top-level lines (log level, interface, ports, rules) and
// proxy entries.
std::string config_text(const std::string& top, const std::string& proxies) {
  // `top` has to come first: in TOML, a key written after a table header belongs to that table.
  return top + "[profile]\n[dns]\nenable = false\nlisten = \"127.0.0.1:0\"\nnameserver = []\n" +
         proxies;
}

const std::string kBefore = config_text(
    "log_level = \"info\"\ninterface_name = \"eth-old\"\n"
    "rules = [\"DOMAIN,a.example,OLD\", \"MATCH,DIRECT\"]\n",
    proxy_entry("OLD") + session_entry("OLDS"));
// Differs from kBefore in all five parts, so a part left behind is visible. The two ports are
// extra and belong to none of the five.
const std::string kAfter = config_text(
    "log_level = \"debug\"\ninterface_name = \"eth-new\"\nport = 1\nsocks_port = 2\n"
    "rules = [\"DOMAIN,b.example,NEW\", \"MATCH,DIRECT\"]\n",
    proxy_entry("NEW") + session_entry("NEWS"));

// What a running core shows of the five parts.
struct Seen {
  bool debug_logged = false;
  std::optional<std::string> interface;
  std::vector<app::RuleEntry> rules;
  std::vector<std::string> outbounds;
  // DIRECT has the same name before and after a reload, so only the identity of its connector
  // tells whether the outbounds were rebuilt.
  std::shared_ptr<outbound::OutboundConnector> direct;
  std::vector<std::string> sessions;
};

// The shared records of one running instance as the start-up builds them, without listeners.
struct Instance {
  // The options are const, yet the interface name can still change, because it sits in a shared
  // holder reached through them.
  std::shared_ptr<const CoreOptions> options;
  std::shared_ptr<router::Router> router;
  std::shared_ptr<dispatcher::Dispatcher> dispatch;
  std::shared_ptr<outbound::trojanx::SessionManager> sessions;

  Seen seen(asio::io_context& io) const {
    Seen s;
    s.debug_logged = tracing::enabled(tracing::Level::Debug, "tarvonic::hub");
    s.interface = options->bind_interface()->get();
    s.rules = *router->rules()->lines;
    for (const auto& [name, server] : sessions->servers()) s.sessions.push_back(name);
    auto map = asio::co_spawn(io, dispatch->outbounds().load(), asio::use_future);
    // A context that ran out of work stays stopped until restarted. The poll must come before
    // get(): this same thread drives the coroutine, so waiting first would block for good.
    io.restart();
    io.poll();
    auto loaded = map.get();
    if (loaded) {
      for (const auto& [name, connector] : *loaded) s.outbounds.push_back(name);
      // Sorted so that comparisons don't depend on the order in which the map is walked.
      std::sort(s.outbounds.begin(), s.outbounds.end());
      s.direct = dispatcher::get_outbound(*loaded, "DIRECT");
    }
    return s;
  }
};

Result<Instance> build_instance(const fs::path& home, const std::string& path) {
  auto loaded = app::load_config(path, "");
  if (!loaded) return fail(loaded.error().to_error());
  app::Config config = std::move(*loaded);
  if (auto r = config::init(home, config); !r) return fail(r.error());
  // The level is dereferenced unchecked, so it must be present once the file is loaded; kBefore
  // sets it.
  if (auto r = config::set_log_level(*config.log_level); !r) return fail(r.error());
  auto options = CoreOptions::from_config(config);
  if (!options) return fail(options.error());
  auto shared = std::make_shared<const CoreOptions>(std::move(*options));
  auto router = router::Router::from_rules(config.rules);
  if (!router) return fail(router.error());
  auto core = std::make_shared<dispatcher::CoreContext>();
  core->context = shared->context;
  core->totals = std::make_shared<statistic::TrafficTotals>();
  core->fake_ip_pool = shared->fake_ip_pool;
  // Points at the outbound member but shares ownership of the whole options object, which
  // therefore lives as long as the dispatcher's core does.
  core->dial = std::shared_ptr<const outbound::DialOptions>(shared, &shared->outbound);
  auto sessions = std::make_shared<outbound::trojanx::SessionManager>();
  sessions->replace_servers(config.session_servers);
  // The outbounds are moved out of the configuration here, so anything else needed from them has
  // to be read earlier.
  auto dispatch = std::make_shared<dispatcher::Dispatcher>(core, *router,
                                                           std::move(config.outbounds), sessions);
  return Instance{shared, *router, dispatch, sessions};
}

// Starts an instance on kBefore, rewrites the file, lets `prepare` change the home folder, and
// runs one reload to its end. 0 when what the core shows afterwards is `expect_new` (all new) or
// all old; other values name the first part that is neither.
int reload_once(const std::string& after, const std::function<void(const fs::path&)>& prepare,
                bool expect_new) {
  TempDir home;
  fs::copy_file(kGeoIp, home.path() / "GeoIP2-Country.mmdb");
  auto path = (home.path() / "tarvonic.toml").string();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is read.
  std::ofstream(path) << kBefore;
  auto instance = build_instance(home.path(), path);
  if (!instance) {
    std::fprintf(stderr, "start: %s\n", instance.error().chain_text().c_str());
    return 1;
  }
  asio::io_context io;
  // Taken before the reload task is spawned, since seen() polls the context and would run that
  // task as well.
  Seen before = instance->seen(io);

  std::ofstream(path, std::ios::trunc) << after;
  // Runs after the rewrite so that a case can delete the very file just written.
  prepare(home.path());
  auto channel = std::make_shared<ReloadChannel>(io, kReloadChannelCapacity);
  asio::co_spawn(
      io,
      reload_executor(path, "", channel, instance->options, instance->dispatch, instance->sessions),
      asio::detached);
  // The task has not run yet; the message waits in the channel's single slot until the poll below
  // lets it receive.
  channel->try_send(boost::system::error_code{});
  // Nothing in a reload waits on the network: once no handler is ready, the task is back at
  // its channel.
  io.restart();
  io.poll();
  Seen now = instance->seen(io);
  // Closing ends the task's loop, and one more poll lets it finish while the context and the
  // instance still exist.
  channel->close();
  io.restart();
  io.poll();

  // Codes 10 to 15 name a part that changed although the reload should have failed; 20 to 25 name
  // a part that is not the new one.
  if (!expect_new) {
    if (now.debug_logged != before.debug_logged) return 10;
    if (now.interface != before.interface) return 11;
    if (now.rules != before.rules) return 12;
    if (now.outbounds != before.outbounds) return 13;
    if (now.direct != before.direct) return 14;
    if (now.sessions != before.sessions) return 15;
    return 0;
  }
  if (!now.debug_logged) return 20;
  if (now.interface != std::optional<std::string>("eth-new")) return 21;
  if (now.rules.size() != 2 || now.rules[0].payload != "b.example") return 22;
  // The file declares only NEW and NEWS; DIRECT and REJECT are there without an entry.
  if (now.outbounds != std::vector<std::string>{"DIRECT", "NEW", "NEWS", "REJECT"}) return 23;
  if (now.sessions != std::vector<std::string>{"NEWS"}) return 25;
  if (now.direct == before.direct) return 24;  // every handle is built anew
  return 0;
}

TEST(ReloadExecutorTest, FivePartsChangeTogetherOrNotAtAll) {
  auto nothing = [](const fs::path&) {};
  struct Case {
    const char* name;
    std::string after;
    std::function<void(const fs::path&)> prepare;
    bool applied;
  };
  // Every file here asks for the debug level and eth-new, so a reload that fails halfway would
  // show as code 10 or 11. With the database gone, kAfter has to fail although none of its rules
  // names a country.
  const Case cases[] = {
      {"a good file", kAfter, nothing, true},
      {"the GeoIP database gone", kAfter,
       [](const fs::path& home) { fs::remove(home / "GeoIP2-Country.mmdb"); }, false},
      {"a rule naming no outbound",
       config_text("log_level = \"debug\"\ninterface_name = \"eth-new\"\n"
                   "rules = [\"DOMAIN,b.example,MISSING\", \"MATCH,DIRECT\"]\n",
                   proxy_entry("NEW")),
       nothing, false},
      {"an outbound that can't be built",
       config_text("log_level = \"debug\"\ninterface_name = \"eth-new\"\n"
                   "rules = [\"DOMAIN,b.example,NEW\", \"MATCH,DIRECT\"]\n",
                   proxy_entry("NEW", "vmess")),
       nothing, false},
      {"a file that is no longer there", kAfter,
       [](const fs::path& home) { fs::remove(home / "tarvonic.toml"); }, false},
  };
  for (const auto& c : cases) {
    // A failed expectation inside the child would not reach this process, so the verdict travels
    // as an exit code, with the child's output shown beside it.
    auto r = run_in_child([&] { return reload_once(c.after, c.prepare, c.applied); });
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.out << r.err;
  }
}

// A reload after a failed one completes: the failure left the task waiting, not broken.
TEST(ReloadExecutorTest, AFailedReloadDoesNotStopTheNext) {
  auto r = run_in_child([] {
    TempDir home;
    fs::copy_file(kGeoIp, home.path() / "GeoIP2-Country.mmdb");
    auto path = (home.path() / "tarvonic.toml").string();
    std::ofstream(path) << kBefore;
    auto instance = build_instance(home.path(), path);
    if (!instance) return 1;
    asio::io_context io;
    auto channel = std::make_shared<ReloadChannel>(io, kReloadChannelCapacity);
    asio::co_spawn(io,
                   reload_executor(path, "", channel, instance->options, instance->dispatch,
                                   instance->sessions),
                   asio::detached);
    // The array is never closed, so the file fails to parse before any part can be replaced.
    std::ofstream(path, std::ios::trunc) << "not = [toml";
    channel->try_send(boost::system::error_code{});
    io.restart();
    io.poll();
    if (instance->options->bind_interface()->get() != std::optional<std::string>("eth-old"))
      return 2;
    // The same task gets a second message; only if it went back to its channel after the failure
    // can the new name appear.
    std::ofstream(path, std::ios::trunc) << kAfter;
    channel->try_send(boost::system::error_code{});
    io.restart();
    io.poll();
    if (instance->options->bind_interface()->get() != std::optional<std::string>("eth-new"))
      return 3;
    channel->close();
    io.restart();
    io.poll();
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// True means only that something on the loopback address took the connection; the socket closes
// again on return.
bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Port 0 lets the system pick. The acceptor closes on return, which leaves the port for the
// instance to bind.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Probes about every 5 ms for up to 10 seconds. The probe comes before the deadline check, so it
// runs at least once.
bool eventually(const std::function<bool()>& probe) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!probe()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Listeners belong to the start: a reloaded file with another port changes the log level but
// leaves the running listener where it was.
TEST(ReloadExecutorTest, APortChangeDoesNotRebind) {
  auto r = run_in_child([] {
    std::uint16_t first = free_port();
    // Nothing in the test binds this port, so a connection to it later would mean that the reload
    // opened a listener.
    std::uint16_t second = free_port();
    TempDir home;
    fs::copy_file(kGeoIp, home.path() / "GeoIP2-Country.mmdb");
    auto path = (home.path() / "tarvonic.toml").string();
    // Only level and port vary. No proxy entry is needed because the single rule names the
    // built-in DIRECT.
    auto with_port = [](const char* level, std::uint16_t port) {
      return config_text("log_level = \"" + std::string(level) +
                             "\"\nbind_address = \"127.0.0.1\"\nallow_lan = false\nsocks_port = " +
                             std::to_string(port) + "\nrules = [\"MATCH,DIRECT\"]\n",
                         "");
    };
    std::ofstream(path) << with_port("info", first);
    asio::io_context io;
    // The guard keeps run() from returning while the context is idle. A separate thread is needed
    // because this one blocks on the future and in the probes.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto started =
        asio::co_spawn(io, start_executor({home.path().string(), path}, ""), asio::use_future)
            .get();
    int rc = 0;
    if (!started) {
      rc = 1;
    } else if (!eventually([&] { return accepts(first); })) {
      rc = 2;
    } else {
      std::ofstream(path, std::ios::trunc) << with_port("debug", second);
      started->reload_tx->try_send(boost::system::error_code{});
      // The debug level is the sign that the reload has taken hold. Checking the ports earlier
      // would prove nothing, as the old listener would be there anyway.
      if (!eventually([] { return tracing::enabled(tracing::Level::Debug, "tarvonic::hub"); })) {
        rc = 3;
      } else if (!accepts(first)) {
        rc = 4;
      } else if (accepts(second)) {
        rc = 5;
      }
      started->tasks->cancel_all();
      started->reload_tx->close();
    }
    work.reset();
    // stop() makes run() return even with handlers pending, so the join can't hang on a task. The
    // join must come before the thread object is destroyed, which would otherwise terminate the
    // process.
    io.stop();
    runner.join();
    return rc;
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace tarvonic::hub
