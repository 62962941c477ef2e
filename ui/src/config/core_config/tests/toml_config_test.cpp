// The record's map and its TOML text, read back with toml++.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <functional>
#include <set>
#include <string>

#include "config/core_config/toml_config_builders.hpp"
#include "config/core_config/toml_writer.hpp"

namespace appcore::config {
namespace {

// Fills in each input that ProxiesBuilder::build() requires, so a test can break one thing at a
// time. udpPort and the three smux inputs stay unset on purpose: the tests expect their keys to be
// missing from the text.
ProxiesBuilder proxyBuilder(std::string name) {
  ProxiesBuilder proxy;
  proxy.name = std::move(name);
  proxy.protocol = "trojanx";
  proxy.server = "relay.example.test";
  proxy.sni = "relay.example.test";
  proxy.port = 443;
  proxy.password = "token-1";
  proxy.alpn = std::vector<std::string>{"h2"};
  proxy.skipCertVerify = false;
  proxy.routerName = "edge";
  proxy.sourceName = "HK01";
  proxy.quic = false;
  proxy.quicMaxStreamInConn = 64;
  proxy.enableSession = true;
  proxy.amux = true;
  proxy.amuxConcurrency = 4;
  proxy.amuxMaxAccepts = 16;
  return proxy;
}

// A complete baseline that builds without error. Tests change or reset one part of their own copy,
// so a new required input in any builder must also be given here or in proxyBuilder(), or build()
// throws in every test.
ConfigBuilder configBuilder() {
  ConfigBuilder config;
  config.port = 6789;
  config.socksPort = 7891;
  config.logLevel = "info";
  config.clientVersion = "2.4.1";
  config.rules = std::vector<std::string>{"MATCH,smart"};
  config.profileBuilder = ProfileBuilder{.storeFakeIp = false};
  config.dnsBuilder = DnsBuilder{.enable = true,
                                 .listen = "[::]:53",
                                 .enhancedMode = "fake-ip",
                                 .fakeIpRange = "198.18.0.0/16",
                                 .nameserver = std::vector<std::string>{"223.5.5.5"},
                                 .defaultNameserver = std::vector<std::string>{"223.5.5.5"}};
  // The empty dnsHijack list still counts as given. It passes the builder's check and must come
  // out as an empty array, not as a missing key.
  config.tunBuilder = TunBuilder{.enable = true,
                                 .dnsHijack = std::vector<std::string>{},
                                 .autoRoute = true,
                                 .autoDetectInterface = false};
  // Two proxies with different names let the tests tell whether the list keeps its order.
  config.proxiesBuilders = std::vector<ProxiesBuilder>{proxyBuilder("smart"), proxyBuilder("hk")};
  return config;
}

// Runs the whole path: builder, record, ordered map, TOML text and back through the parser. Text
// that does not parse is reported with its content and gives an empty table, so the caller's own
// checks go on and fail as well. Exceptions from build() or from the writer are not caught here.
toml::table parsed(const ConfigBuilder& builder) {
  const std::string text = toTomlText(builder.build());
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    ADD_FAILURE() << error.description() << "\n" << text;
    return {};
  }
}

// Collects the names of one level only and does not go into nested tables. A set fits because
// toml++ chooses its own key order, so order in the text cannot be tested.
std::set<std::string> keys(const toml::table& table) {
  std::set<std::string> out;
  for (const auto& [key, value] : table) out.insert(std::string(key.str()));
  return out;
}

// Compared for equality, so an extra key fails as surely as a missing one. "tun_fd" is not listed
// because ConfigBuilder leaves that field empty.
const std::set<std::string> kTopLevel = {"port",
                                         "socks_port",
                                         "allow_lan",
                                         "bind_address",
                                         "log_level",
                                         "ipv6",
                                         "inbound_send_buffer",
                                         "inbound_recv_buffer",
                                         "outbound_send_buffer",
                                         "outbound_recv_buffer",
                                         "client_version",
                                         "rules",
                                         "profile",
                                         "dns",
                                         "tun",
                                         "proxies"};
// These are 16 of the 20 keys that TomlConfigProxies::toJson() can write. The other four,
// "udp_port" and the three smux keys, belong to inputs that proxyBuilder() leaves unset.
const std::set<std::string> kProxyKeys = {"name",
                                          "protocol",
                                          "server",
                                          "sni",
                                          "port",
                                          "password",
                                          "alpn",
                                          "skip_cert_verify",
                                          "router_name",
                                          "source_name",
                                          "quic",
                                          "quic_max_stream_in_conn",
                                          "amux",
                                          "amux_max_accepts",
                                          "amux_concurrency",
                                          "enable_session"};

TEST(TomlConfigText, KeysFixedValuesAndTypes) {
  const auto text = parsed(configBuilder());
  EXPECT_EQ(keys(text), kTopLevel);
  // value() returns an optional, so a missing key compares unequal to the number and the check
  // fails without a dereference.
  EXPECT_EQ(text["port"].value<std::int64_t>(), 6789);
  EXPECT_EQ(text["socks_port"].value<std::int64_t>(), 7891);
  // No input carries this value. Like "bind_address", "ipv6" and the buffers below, it is set
  // inside ConfigBuilder::build().
  EXPECT_EQ(text["allow_lan"].value<bool>(), false);
  EXPECT_EQ(text["bind_address"].value<std::string>(), "*");
  EXPECT_EQ(text["ipv6"].value<bool>(), false);
  for (const char* buffer : {"inbound_send_buffer", "inbound_recv_buffer", "outbound_send_buffer",
                             "outbound_recv_buffer"}) {
    EXPECT_EQ(text[buffer].value<std::int64_t>(), 8192) << buffer;
  }
  EXPECT_EQ(text["client_version"].value<std::string>(), "2.4.1");
  EXPECT_EQ(text["profile"]["store_fake_ip"].value<bool>(), false);
  EXPECT_EQ(text["dns"]["listen"].value<std::string>(), "[::]:53");
  EXPECT_EQ(text["tun"]["enable"].value<bool>(), true);
  // Must be an ASSERT: as_array() gives null for anything that is not an array, and the next line
  // dereferences it.
  ASSERT_TRUE(text["tun"]["dns_hijack"].is_array());
  EXPECT_TRUE(text["tun"]["dns_hijack"].as_array()->empty());
  EXPECT_EQ(text["tun"]["auto_detect_interface"].value<bool>(), false);

  const auto* proxies = text["proxies"].as_array();
  // is_array_of_tables() is true only for a non-empty array holding nothing but tables, which is
  // why the loop below can dereference as_table() without a check.
  ASSERT_TRUE(proxies && proxies->is_array_of_tables());
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(proxies->size(), 2u);
  for (const auto& proxy : *proxies) EXPECT_EQ(keys(*proxy.as_table()), kProxyKeys);
  // In the given order.
  EXPECT_EQ((*proxies)[0].as_table()->get("name")->value<std::string>(), "smart");
  EXPECT_EQ((*proxies)[1].as_table()->get("name")->value<std::string>(), "hk");
  EXPECT_EQ((*proxies)[0].as_table()->get("port")->value<std::int64_t>(), 443);
}

// Empty texts and lists are written; empty values never are.
TEST(TomlConfigText, EmptyValuesTable) {
  // One row of the table: `change` alters a fresh baseline builder, `check` looks at the parsed
  // result, and `name` labels the failures.
  struct Case {
    const char* name;
    std::function<void(ConfigBuilder&)> change;
    std::function<void(const toml::table&)> check;
  };
  const Case cases[] = {
      {"empty log level", [](ConfigBuilder& b) { b.logLevel = ""; },
       [](const toml::table& t) { EXPECT_EQ(t["log_level"].value<std::string>(), ""); }},
      {"empty enhanced mode and fake-ip range",
       [](ConfigBuilder& b) {
         // The arrow needs dnsBuilder to be set, which configBuilder() guarantees.
         b.dnsBuilder->enhancedMode = "";
         b.dnsBuilder->fakeIpRange = "";
       },
       [](const toml::table& t) {
         EXPECT_EQ(t["dns"]["enhanced_mode"].value<std::string>(), "");
         EXPECT_EQ(t["dns"]["fake_ip_range"].value<std::string>(), "");
       }},
      {"empty name servers",
       [](ConfigBuilder& b) {
         // An empty list is not the same as reset(): the list is written as an empty array, while
         // a reset input would make build() throw.
         b.dnsBuilder->nameserver = std::vector<std::string>{};
         b.dnsBuilder->defaultNameserver = std::vector<std::string>{};
       },
       [](const toml::table& t) {
         EXPECT_TRUE(t["dns"]["nameserver"].as_array()->empty());
         EXPECT_TRUE(t["dns"]["default_nameserver"].as_array()->empty());
       }},
      {"no proxies", [](ConfigBuilder& b) { b.proxiesBuilders = std::vector<ProxiesBuilder>{}; },
       [](const toml::table& t) {
         // An empty list has no tables in it, so it is a plain array to toml++ and only is_array()
         // can be asked here.
         ASSERT_TRUE(t["proxies"].is_array());
         EXPECT_TRUE(t["proxies"].as_array()->empty());
       }},
      {"no rules", [](ConfigBuilder& b) { b.rules = std::vector<std::string>{}; },
       [](const toml::table& t) {
         ASSERT_TRUE(t["rules"].is_array());
         EXPECT_TRUE(t["rules"].as_array()->empty());
       }},
      {"proxy without alpn",
       [](ConfigBuilder& b) { (*b.proxiesBuilders)[0].alpn = std::vector<std::string>{}; },
       [](const toml::table& t) {
         // A failed lookup on this path gives an empty view instead of throwing. as_array() then
         // returns null, and the ASSERT catches it.
         const auto* alpn = t["proxies"][0]["alpn"].as_array();
         ASSERT_TRUE(alpn);
         EXPECT_TRUE(alpn->empty());
       }},
      {"empty route names",
       [](ConfigBuilder& b) {
         (*b.proxiesBuilders)[1].routerName = "";
         (*b.proxiesBuilders)[1].sourceName = "";
       },
       [](const toml::table& t) {
         EXPECT_EQ(t["proxies"][1]["router_name"].value<std::string>(), "");
         EXPECT_EQ(t["proxies"][1]["source_name"].value<std::string>(), "");
       }},
      {"rules keep their order",
       [](ConfigBuilder& b) {
         // The input is deliberately not alphabetical. Sorted, "DOMAIN,a.test,hk" would come
         // first, so finding "GEOIP,CN,DIRECT" at index 0 and "MATCH,smart" at index 2 shows that
         // the given order survives.
         b.rules = std::vector<std::string>{"GEOIP,CN,DIRECT", "DOMAIN,a.test,hk", "MATCH,smart"};
       },
       [](const toml::table& t) {
         const auto* rules = t["rules"].as_array();
         ASSERT_EQ(rules->size(), 3u);
         EXPECT_EQ((*rules)[0].value<std::string>(), "GEOIP,CN,DIRECT");
         EXPECT_EQ((*rules)[2].value<std::string>(), "MATCH,smart");
       }},
  };
  for (const auto& c : cases) {
    // Adds the row's name to every failure until the end of this pass, including those raised
    // inside parsed() and the lambdas.
    SCOPED_TRACE(c.name);
    // Built anew for each row, so one row's change cannot leak into the next.
    auto builder = configBuilder();
    c.change(builder);
    const auto text = parsed(builder);
    // Holds for all rows: emptying a value must neither drop its key nor add another.
    EXPECT_EQ(keys(text), kTopLevel);
    // An ASSERT that fails inside the lambda returns only from the lambda, so the remaining rows
    // still run.
    c.check(text);
  }
}

// Names the unwanted keys one by one, so a failure says which of them appeared.
TEST(TomlConfigText, KeysOfNoValueNeverAppear) {
  const auto text = toTomlText(configBuilder().build());
  // Parsed directly and not through parsed(): a parse error ends the test with an exception, so
  // the absence checks never run on an empty table.
  const auto table = toml::parse(text);
  for (const char* key : {"tun_fd", "tracing", "Interface", "Peer"}) {
    EXPECT_FALSE(table.contains(key)) << key;
  }
  for (const auto& proxy : *table["proxies"].as_array()) {
    // The first four have a record field that stays empty here; the last two are not written by
    // any put() call.
    for (const char* key : {"udp_port", "smux", "smux_concurrency", "smux_session_lifetime",
                            "backup_ports", "outbound"}) {
      EXPECT_FALSE(proxy.as_table()->contains(key)) << key;
    }
  }
}

// Order is tested on the map because the TOML text does not keep it.
TEST(TomlConfigRecord, MapKeepsTheTableOrderAndTheProxyTextIsItsJson) {
  const auto record = configBuilder().build();
  const auto map = record.toJson();
  std::vector<std::string> order;
  for (const auto& [key, value] : map.items()) order.push_back(key);
  // The same keys as kTopLevel, but as a sequence. It mirrors the order of the put() calls in
  // TomlConfigEntity::toJson(), so moving a call there means changing this list too.
  EXPECT_EQ(order, (std::vector<std::string>{"port", "socks_port", "allow_lan", "bind_address",
                                             "log_level", "ipv6", "inbound_send_buffer",
                                             "inbound_recv_buffer", "outbound_send_buffer",
                                             "outbound_recv_buffer", "client_version", "rules",
                                             "profile", "dns", "tun", "proxies"}));
  const auto& proxy = record.proxies->front();
  // Parsing into OrderedJson keeps the key order of the text, and two such maps are equal only if
  // their keys also stand in the same order.
  EXPECT_EQ(OrderedJson::parse(proxy.toString()), proxy.toJson());
  EXPECT_EQ(proxy.toJson().begin().key(), "name");
}

// Guards against records that share lists or strings with each other or with the builder.
TEST(TomlConfigRecord, TwoBuildsAreEqualAndIndependent) {
  const auto builder = configBuilder();
  auto first = builder.build();
  const auto second = builder.build();
  EXPECT_EQ(first, second);
  first.proxies->front().password = "changed";
  // `first` now has two rules, while `second` must still have one.
  first.rules->push_back("MATCH,DIRECT");
  EXPECT_EQ(second.proxies->front().password, "token-1");
  EXPECT_EQ(second.rules->size(), 1u);
  // Shows that the changes did not reach the builder either.
  EXPECT_EQ(builder.build(), second);
}

// Covers both levels: an input missing inside a nested builder, whose exception passes through
// ConfigBuilder::build(), and a whole section missing from ConfigBuilder itself.
TEST(TomlConfigRecord, AMissingRequiredInputIsAProgrammingError) {
  auto missingProxyInput = configBuilder();
  (*missingProxyInput.proxiesBuilders)[1].sni.reset();
  EXPECT_THROW(missingProxyInput.build(), std::logic_error);
  auto missingSection = configBuilder();
  missingSection.dnsBuilder.reset();
  EXPECT_THROW(missingSection.build(), std::logic_error);
}

}  // namespace
}  // namespace appcore::config
