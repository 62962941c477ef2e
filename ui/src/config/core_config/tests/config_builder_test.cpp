// The text built from stand-in answers: rule merges, route names, passwords and local ports.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <functional>
#include <memory>

#include "config/core_config/config_manager.hpp"
#include "config/core_config/network_utils.hpp"
#include "core_config_fixture.hpp"
#include "qt_test_env.hpp"

namespace appcore::config {
namespace {

// Registered while globals are initialised, so the environment is in place before the tests run;
// googletest takes ownership of the pointer and deletes it.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

using entities::DropOffPointsResponseArray;
using entities::GroupRuleResponseData;
using testing::parseText;

using Rules = std::vector<std::string>;

DropOffPointsResponseArray tokyo() {
  DropOffPointsResponseArray location;
  location.country = "Japan";
  location.city = "Tokyo";
  location.qNodeCode = "JP-TYO";
  location.routerName = "smart-jp";
  return location;
}

// A port nobody holds right now, from the kernel's ephemeral range (6789 may be held by others).
std::int64_t freePort() {
  // Listening on port 0 lets the system pick a free port. The probe closes on return, so the
  // number is free again for the code under test but not reserved for it.
  QTcpServer probe;
  EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  return probe.serverPort();
}

// The port stays taken for as long as the returned server lives, so callers keep it in a variable
// across the build. A failed bind marks the test failed, and the server returned then holds
// nothing.
std::unique_ptr<QTcpServer> hold(std::int64_t port) {
  auto server = std::make_unique<QTcpServer>();
  EXPECT_TRUE(server->listen(QHostAddress::LocalHost, static_cast<quint16>(port))) << port;
  return server;
}

bool inSearchRange(std::int64_t port) {
  return port >= NetworkUtils::kFirstCandidate && port <= NetworkUtils::kLastCandidate;
}

// Every test gets a new strategy, so no last built record carries over from one test to the next.
// Tests adjust configuration_, rules_ and context_ as needed, then call build().
class ConfigBuilderTest : public testing::BuildFolderTest {
 protected:
  ConfigBuilderTest() : preferred_(freePort()) {
    auto strategy = std::make_unique<ConfigStrategyCore>(preferred_);
    // Taken before the move, after which the manager owns the strategy; strategy_ only borrows it
    // and is valid while manager_ lives.
    strategy_ = strategy.get();
    manager_ = std::make_unique<ConfigManager>(std::move(strategy));
    configuration_ = testing::standInConfiguration();
    rules_ = testing::standInRules();
  }

  // Takes the full path through the manager, so a build leaves its traces: the strategy remembers
  // the record for later builds, and the manager may write into configuration_.
  toml::table build(const std::optional<DropOffPointsResponseArray>& location = std::nullopt) {
    return parseText(manager_->handleConfig(configuration_, rules_, location, context_));
  }

  std::int64_t preferred_;
  ConfigStrategyCore* strategy_ = nullptr;
  std::unique_ptr<ConfigManager> manager_;
  entities::PickUpPointConfigResponseData configuration_;
  GroupRuleResponseData rules_;
  ConfigContext context_{
      .token = "tok-ada-1", .userRouterName = "smart-user", .clientVersion = "2.4.1"};
};

TEST_F(ConfigBuilderTest, RuleMerges) {
  struct Case {
    const char* name;
    std::optional<Rules> defaults;
    std::optional<Rules> company;
    bool location;
    Rules expected;
  };
  const Rules geoThenMatch = {"DOMAIN,a.test,DIRECT", "GEOIP,CN,DIRECT", "GEOSITE,x,DIRECT",
                              "MATCH,smart"};
  const Rules company = {"DOMAIN-KEYWORD,corp,hk-01", "GEOIP,HK,hk-01"};
  // In the first case GEOIP,CN is at index 1, so the two company rules take indexes 1 and 2 and
  // GEOIP,CN moves to 3. With a location, the GEO rules go from both lists, leaving one company
  // rule, which then stands before MATCH,smart.
  const Case cases[] = {
      {"smart: before the first GEO rule",
       geoThenMatch,
       company,
       false,
       {"DOMAIN,a.test,DIRECT", "DOMAIN-KEYWORD,corp,hk-01", "GEOIP,HK,hk-01", "GEOIP,CN,DIRECT",
        "GEOSITE,x,DIRECT", "MATCH,smart"}},
      {"location: every GEO rule dropped, company ones too",
       geoThenMatch,
       company,
       true,
       {"DOMAIN,a.test,DIRECT", "DOMAIN-KEYWORD,corp,hk-01", "MATCH,smart"}},
      {"no GEO rule: before MATCH,smart",
       Rules{"DOMAIN,a.test,DIRECT", "MATCH,smart"},
       Rules{"DOMAIN,b.test,hk-01"},
       false,
       {"DOMAIN,a.test,DIRECT", "DOMAIN,b.test,hk-01", "MATCH,smart"}},
      {"neither: company rules left out",
       Rules{"DOMAIN,a.test,DIRECT", "MATCH,DIRECT"},
       company,
       false,
       {"DOMAIN,a.test,DIRECT", "MATCH,DIRECT"}},
      {"no company rules", geoThenMatch, Rules{}, false, geoThenMatch},
      {"nothing at all", std::nullopt, std::nullopt, true, {}},
      {"duplicates stay",
       Rules{"MATCH,smart", "MATCH,smart"},
       Rules{"MATCH,smart"},
       false,
       {"MATCH,smart", "MATCH,smart", "MATCH,smart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupRuleResponseData group;
    group.defaultRule = c.defaults;
    group.companyRule = c.company;
    const auto location = c.location ? std::optional(tokyo()) : std::nullopt;
    // Checks the merge by itself first; the build below must then write the same list in the same
    // order, as comparing vectors covers order and duplicates.
    EXPECT_EQ(ConfigManager::handleRules(group, location), c.expected);
    // The text carries the same list.
    rules_ = group;
    const auto text = build(location);
    Rules written;
    for (const auto& rule : *text["rules"].as_array())
      written.push_back(*rule.value<std::string>());
    EXPECT_EQ(written, c.expected);
  }
}

TEST_F(ConfigBuilderTest, RouteNamesAndPasswords) {
  struct Case {
    const char* name;
    std::optional<DropOffPointsResponseArray> location;
    std::string token;
    std::string userRouter;
    std::string smartSource, smartRouter;
  };
  DropOffPointsResponseArray bare;  // a location without code or router name
  bare.country = "Singapore";
  // The user's router name counts only without a location. In the last case the location's own is
  // empty and the text carries "", not "smart-user"; a missing code likewise does not fall back to
  // SMART01.
  const Case cases[] = {
      {"smart mode", std::nullopt, "tok-ada-1", "smart-user", "SMART01", "smart-user"},
      {"smart mode, no user record", std::nullopt, "", "", "SMART01", ""},
      {"chosen location", tokyo(), "tok-ada-1", "smart-user", "JP-TYO", "smart-jp"},
      {"location without names", bare, "tok-ada-1", "smart-user", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_.token = c.token;
    context_.userRouterName = c.userRouter;
    const auto text = build(c.location);
    const auto proxies = text["proxies"];
    ASSERT_EQ(proxies.as_array()->size(), 2u);
    EXPECT_EQ(proxies[0]["source_name"].value<std::string>(), c.smartSource);
    EXPECT_EQ(proxies[0]["router_name"].value<std::string>(), c.smartRouter);
    // "hk-01" is not a default proxy: never route names.
    EXPECT_EQ(proxies[1]["source_name"].value<std::string>(), "");
    EXPECT_EQ(proxies[1]["router_name"].value<std::string>(), "");
    for (const auto& entry : *proxies.as_array()) {
      // The view gives a lookup that yields an empty optional for a missing key, so an absent key
      // fails the comparison instead of being dereferenced.
      const toml::node_view<const toml::node> proxy{entry};
      EXPECT_EQ(proxy["password"].value<std::string>(), c.token);
      EXPECT_EQ(proxy["protocol"].value<std::string>(), "trojanx");
      EXPECT_EQ(proxy["quic"].value<bool>(), false);
      EXPECT_EQ(proxy["quic_max_stream_in_conn"].value<std::int64_t>(), 64);
      EXPECT_EQ(proxy["amux_max_accepts"].value<std::int64_t>(), 16);
      EXPECT_EQ(proxy["enable_session"].value<bool>(), true);
    }
  }
}

TEST_F(ConfigBuilderTest, BackEndFieldsReachTheirKeys) {
  const auto text = build();
  EXPECT_EQ(text["log_level"].value<std::string>(), "info");
  EXPECT_EQ(text["client_version"].value<std::string>(), "2.4.1");
  EXPECT_EQ(text["dns"]["enable"].value<bool>(), true);
  EXPECT_EQ(text["dns"]["listen"].value<std::string>(), "[::]:53");  // not the back end's
  EXPECT_EQ(text["dns"]["enhanced_mode"].value<std::string>(), "fake-ip");
  EXPECT_EQ(text["dns"]["fake_ip_range"].value<std::string>(), "198.18.0.0/16");
  EXPECT_EQ(text["dns"]["nameserver"].as_array()->size(), 2u);
  EXPECT_EQ(text["tun"]["auto_route"].value<bool>(), true);
  EXPECT_EQ(text["tun"]["auto_detect_interface"].value<bool>(), false);  // not the back end's
  const auto smart = text["proxies"][0];
  EXPECT_EQ(smart["port"].value<std::int64_t>(), 443);
  EXPECT_EQ(smart["amux"].value<bool>(), true);
  EXPECT_EQ(smart["amux_concurrency"].value<std::int64_t>(), 4);
  EXPECT_EQ(smart["alpn"].as_array()->size(), 2u);
  const auto hk = text["proxies"][1];
  EXPECT_EQ(hk["skip_cert_verify"].value<bool>(), true);
  EXPECT_EQ(hk["amux"].value<bool>(), false);
  EXPECT_EQ(hk["amux_concurrency"].value<std::int64_t>(), 0);
  EXPECT_TRUE(hk["alpn"].as_array()->empty());

  // A bare configuration still gives every key, each with a value the core loads.
  configuration_ = {};
  const auto bare = build();
  EXPECT_EQ(bare["log_level"].value<std::string>(), "info");
  EXPECT_EQ(bare["socks_port"].value<std::int64_t>(), 0);  // port 0 binds, so it counts as free
  EXPECT_EQ(bare["dns"]["enhanced_mode"].value<std::string>(), "normal");
  EXPECT_EQ(bare["dns"]["fake_ip_range"].value<std::string>(), "198.18.0.0/16");
  EXPECT_EQ(bare["tun"]["auto_route"].value<bool>(), false);
  EXPECT_TRUE(bare["proxies"].as_array()->empty());
}

TEST_F(ConfigBuilderTest, UseProxyPreferenceDoesNotChangeTheText) {
  // The build writes the opposite of the preference into the caller's configuration, while the
  // text says enable = true either way.
  LocalStorage::setBool(ConfigManager::kUseProxyKey, true);
  const auto withProxy = build();
  EXPECT_EQ(configuration_.tun->enable, false);
  LocalStorage::setBool(ConfigManager::kUseProxyKey, false);
  const auto without = build();
  EXPECT_EQ(configuration_.tun->enable, true);
  // Compares whole tables, ports included, so both builds must settle on the same ports; a held
  // one would be replaced by a random draw and could differ.
  EXPECT_EQ(withProxy, without);
  EXPECT_EQ(without["tun"]["enable"].value<bool>(), true);
}

TEST_F(ConfigBuilderTest, PortsFreeOrHeld) {
  struct Case {
    const char* name;
    bool holdPreferred, holdServer;
  };
  const Case cases[] = {{"both free", false, false},
                        {"preferred held", true, false},
                        {"server's held", false, true},
                        {"both held", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t server = freePort();
    configuration_.socksPort = server;
    // Declared inside the loop, so each case lets its ports go before the next one starts;
    // preferred_ must be free again for a case that expects it.
    std::unique_ptr<QTcpServer> heldPreferred, heldServer;
    if (c.holdPreferred) heldPreferred = hold(preferred_);
    if (c.holdServer) heldServer = hold(server);
    const auto text = build();
    const auto port = *text["port"].value<std::int64_t>();
    const auto socks = *text["socks_port"].value<std::int64_t>();
    EXPECT_NE(port, socks);
    if (c.holdPreferred) {
      EXPECT_TRUE(inSearchRange(port)) << port;
    } else {
      EXPECT_EQ(port, preferred_);
    }
    if (c.holdServer) {
      EXPECT_TRUE(inSearchRange(socks)) << socks;
    } else {
      EXPECT_EQ(socks, server);
    }
  }
}

TEST_F(ConfigBuilderTest, ServerAskingForThePreferredPortGetsAnotherOne) {
  // Nothing listens on the port during the build, so a probe finds it free for both uses. The main
  // port keeps it and the SOCKS port is drawn from 10000 to 39998 instead.
  configuration_.socksPort = preferred_;
  const auto text = build();
  EXPECT_EQ(text["port"].value<std::int64_t>(), preferred_);
  EXPECT_TRUE(inSearchRange(*text["socks_port"].value<std::int64_t>()));
}

TEST_F(ConfigBuilderTest, ARunningConnectionKeepsItsPortsThoughTaken) {
  const std::int64_t server = freePort();
  configuration_.socksPort = server;
  const auto first = build();
  ASSERT_EQ(first["port"].value<std::int64_t>(), preferred_);
  // The running core holds both now.
  const auto heldPort = hold(preferred_);
  const auto heldSocks = hold(server);
  // Codes 2 and 4 are connected and reloading. A probe would now find both ports taken, so these
  // builds must reuse the last built record. The location differs from the first build's to show
  // that the rest of the text may change while the ports stay.
  for (const int state : {2, 4}) {
    SCOPED_TRACE(state);
    context_.connectState = state;
    const auto update = build(tokyo());
    EXPECT_EQ(update["port"].value<std::int64_t>(), preferred_);
    EXPECT_EQ(update["socks_port"].value<std::int64_t>(), server);
  }
  // Connecting anew looks again.
  context_.connectState = 1;
  // State 1 ignores the record, and with both servers still listening the search has to find other
  // ports.
  const auto fresh = build();
  EXPECT_NE(fresh["port"].value<std::int64_t>(), preferred_);
  EXPECT_NE(fresh["socks_port"].value<std::int64_t>(), server);
}

TEST_F(ConfigBuilderTest, ConnectedWithoutAnEarlierBuildUsesThePortsFound) {
  // The code says connected, but the new strategy has no last built record to take ports from, so
  // it has to fall back to the normal search without failing.
  context_.connectState = 2;
  const std::int64_t server = freePort();
  configuration_.socksPort = server;
  const auto text = build();
  EXPECT_EQ(text["port"].value<std::int64_t>(), preferred_);
  EXPECT_EQ(text["socks_port"].value<std::int64_t>(), server);
}

TEST_F(ConfigBuilderTest, ABadProxyPortFailsTheBuildNamingTheProxy) {
  // A port must read as a decimal integer from end to end, which rules out a trailing letter, an
  // empty string, a leading space and a decimal point. The last value has 20 digits and exceeds
  // 9223372036854775807, the largest 64-bit signed integer.
  for (const char* port : {"44x", "", " 443", "4.5", "99999999999999999999"}) {
    SCOPED_TRACE(port);
    auto configuration = testing::standInConfiguration();
    (*configuration.proxies)[1].port = port;
    try {
      manager_->handleConfig(configuration, rules_, std::nullopt, context_);
      ADD_FAILURE() << "built";
    } catch (const ConfigBuildError& error) {
      EXPECT_NE(std::string(error.what()).find("\"hk-01\""), std::string::npos) << error.what();
    }
  }
  // A failed build leaves the last good record as it was.
  const auto good = build();
  auto configuration = testing::standInConfiguration();
  (*configuration.proxies)[0].port = "bad";
  // The failing proxy is the first one this time. The build must throw before the strategy
  // replaces its record, because a running connection takes its ports from there.
  EXPECT_THROW(manager_->handleConfig(configuration, rules_, std::nullopt, context_),
               ConfigBuildError);
  ASSERT_TRUE(strategy_->lastBuilt());
  EXPECT_EQ(strategy_->lastBuilt()->port, good["port"].value<std::int64_t>());
}

TEST(NetworkUtils, FoundPortsAreFreeDistinctAndInRange) {
  const auto ports = NetworkUtils::getAvailablePorts(5, {});
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(std::set<std::int64_t>(ports.begin(), ports.end()).size(), 5u);
  for (const auto port : ports) {
    EXPECT_TRUE(inSearchRange(port));
    EXPECT_TRUE(NetworkUtils::checkPortEnable(port));
  }
  const auto held = hold(ports[0]);
  EXPECT_FALSE(NetworkUtils::checkPortEnable(ports[0]));
  // 70000 has to fail the range check before the cast to 16 bits, which would turn it into 4464
  // and probe an unrelated port.
  EXPECT_FALSE(NetworkUtils::checkPortEnable(70000));
  EXPECT_TRUE(NetworkUtils::checkPortEnable(0));
}

}  // namespace
}  // namespace appcore::config
