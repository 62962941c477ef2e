/*
 * Checks how Config::from_toml turns a whole TOML document into a Config, or into an error with a
 * message and, where known, a key path and position. The tests pin down an order: the parser
 * rejects bad syntax and repeated keys first, the reader then takes keys as they stand in the text
 * and stops at the first bad value, and a missing required key is reported after the last key.
 * Many inputs come from document(), which supplies the required keys around the lines under test;
 * tests that vary those keys write the text out in full.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "config_test_support.hpp"

namespace tarvonic::app {
namespace {

using testing::document;
using testing::message_of;

// Binary mode keeps the bytes as they are on disk, with no newline translation. A file that can't
// be opened gives an empty string, which from_toml rejects with "missing field `log_level`", so a
// wrong path shows up as that message.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kFixtures = std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/config/";

TEST(ConfigReaderTest, SmallestDocumentTakesAbsentValues) {
  auto config = Config::from_toml(document());
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->port, 0);
  EXPECT_EQ(config->socks_port, 0);
  EXPECT_EQ(config->tproxy_port, 0);
  EXPECT_FALSE(config->bind_address);
  EXPECT_FALSE(config->allow_lan);
  EXPECT_FALSE(config->tun_fd);
  EXPECT_FALSE(config->tun);
  EXPECT_FALSE(config->interface_name);
  // log_level is a required key, so Info is what the document itself says and not a fallback.
  EXPECT_EQ(config->log_level, LogLevel::Info);
  EXPECT_FALSE(config->inbound_send_buffer);
  EXPECT_FALSE(config->outbound_recv_buffer);
  EXPECT_FALSE(config->vpn_protect_path);
  EXPECT_FALSE(config->client_version);
  EXPECT_FALSE(config->profile.store_fake_ip);
  EXPECT_FALSE(config->tracing.log_path);
  EXPECT_FALSE(config->tracing.max_file_size);
  EXPECT_FALSE(config->tracing.max_files);
  ASSERT_TRUE(config->rules);
  EXPECT_TRUE(config->rules->empty());
  EXPECT_FALSE(config->proxies);
  EXPECT_FALSE(config->ipv6_first);
  EXPECT_FALSE(config->no_delay);
  EXPECT_FALSE(config->fast_open);
  EXPECT_EQ(config->keep_alive, (Duration{15, 0}));
  EXPECT_EQ(config->nofile, 0u);
  EXPECT_TRUE(config->outbounds.empty());
  EXPECT_TRUE(config->session_servers.empty());
}

TEST(ConfigReaderTest, FullDocumentReadsEveryMember) {
  auto config = Config::from_toml(read_file(kFixtures + "full.toml"));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->port, 7890);
  EXPECT_EQ(config->socks_port, 7891);
  EXPECT_EQ(config->tproxy_port, 7892);
  EXPECT_EQ(config->bind_address, "*");
  EXPECT_TRUE(config->allow_lan);
  EXPECT_EQ(config->tun_fd, -1);
  ASSERT_TRUE(config->tun);
  EXPECT_TRUE(config->tun->enable);
  EXPECT_EQ(config->tun->dns_hijack, (std::vector<std::string>{"198.18.0.2:53"}));
  EXPECT_TRUE(config->tun->auto_route);
  EXPECT_FALSE(config->tun->auto_detect_interface);
  EXPECT_EQ(config->interface_name, "eth0");
  EXPECT_EQ(config->log_level, LogLevel::Debug);
  // 65536 and 4294967295 prove a 32-bit field: the first is one past the u16 range and the second
  // is the largest u32.
  EXPECT_EQ(config->inbound_send_buffer, 65536u);
  EXPECT_EQ(config->inbound_recv_buffer, 4294967295u);
  EXPECT_EQ(config->outbound_send_buffer, 0u);
  EXPECT_EQ(config->outbound_recv_buffer, 1u);
  EXPECT_EQ(config->vpn_protect_path, "/tmp/protect");
  EXPECT_EQ(config->client_version, "1.2.3");
  EXPECT_EQ(config->profile.store_fake_ip, true);
  EXPECT_TRUE(config->dns.enable);
  EXPECT_EQ(config->dns.listen, "127.0.0.1:5353");
  ASSERT_EQ(config->dns.nameserver.size(), 2u);
  EXPECT_EQ(config->dns.nameserver[1].protocol, dns::NameServerProtocol::Tls);
  EXPECT_EQ(config->dns.enhanced_mode, EnhancedMode::FakeIp);
  ASSERT_TRUE(config->dns.hosts);
  EXPECT_EQ(config->dns.hosts->search("v6.lan"), boost::asio::ip::make_address("::1"));
  ASSERT_TRUE(config->dns.fake_ip_range);
  EXPECT_EQ(config->dns.fake_ip_range->prefix, 16);
  ASSERT_TRUE(config->dns.fake_ip_filter);
  EXPECT_TRUE(config->dns.fake_ip_filter->search("printer.local"));
  EXPECT_EQ(config->tracing.log_path, "/tmp/tarvonic.log");
  EXPECT_EQ(config->tracing.max_file_size, 1048576u);
  EXPECT_EQ(config->tracing.max_files, 3u);
  ASSERT_TRUE(config->rules);
  ASSERT_EQ(config->rules->size(), 3u);
  // A MATCH line has two parts, so the second member of RuleEntry stays empty and the last part
  // becomes the target.
  EXPECT_EQ((*config->rules)[2], (RuleEntry{"MATCH", "", "proxy-a", {}}));
  ASSERT_TRUE(config->proxies);
  ASSERT_EQ(config->proxies->size(), 2u);
  EXPECT_EQ((*config->proxies)[0].name, "proxy-a");
  EXPECT_EQ((*config->proxies)[1].name, "proxy-b");
  EXPECT_TRUE(config->ipv6_first);
  EXPECT_TRUE(config->no_delay);
  EXPECT_TRUE(config->fast_open);
  EXPECT_EQ(config->keep_alive, (Duration{30, 0}));
  // 2^63 - 1 is the largest value of TOML's signed 64-bit integers, so the upper half of the u64
  // range can't be written in a document.
  EXPECT_EQ(config->nofile, 9223372036854775807u);
}

TEST(ConfigReaderTest, ExampleDocumentReads) {
  auto config =
      Config::from_toml(read_file(std::string(TARVONIC_SOURCE_DIR) + "/core/examples/local.toml"));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->port, 7890);
  EXPECT_EQ(config->dns.enhanced_mode, EnhancedMode::FakeIp);
}

TEST(ConfigReaderTest, MissingRequiredKeysInDeclarationOrder) {
  const std::string profile = "[profile]\n";
  const std::string dns = "[dns]\nenable = false\nlisten = \"127.0.0.1:53\"\nnameserver = []\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // When several keys are missing, one is named: log_level on its own also lacks dns and rules,
  // but profile is reported. A section checks its own keys while it is being read, so an empty
  // [dns] gives `enable`. [tun] reports auto_route and passes over dns_hijack, which may be
  // absent.
  const Case cases[] = {
      {"rules = []\n" + profile + dns, "missing field `log_level`"},
      {"", "missing field `log_level`"},
      {"log_level = \"info\"\n", "missing field `profile`"},
      {"log_level = \"info\"\nrules = []\n" + dns, "missing field `profile`"},
      {"log_level = \"info\"\nrules = []\n" + profile, "missing field `dns`"},
      {"log_level = \"info\"\n" + profile + dns, "missing field `rules`"},
      {"log_level = \"info\"\nrules = []\n" + profile + "[dns]\n", "missing field `enable`"},
      {document("[tun]\nenable = true\n"), "missing field `auto_route`"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(ConfigReaderTest, ScalarKindsAndRanges) {
  struct Case {
    std::string_view top;
    std::string message;
  };
  // Limits are tried one step outside the range, such as 65536 for a u16, and 2147483648 and
  // -2147483649 for an i32. A date-time counts as a map here. `struct Config` in the tracing case
  // is the name the tracing section has in messages, not the whole document.
  const Case cases[] = {
      {"port = 65536", "invalid value: integer `65536`, expected u16"},
      {"port = -1", "invalid value: integer `-1`, expected u16"},
      {"socks_port = \"8080\"", "invalid type: string \"8080\", expected u16"},
      {"tproxy_port = 443.0", "invalid type: floating point `443.0`, expected u16"},
      {"port = true", "invalid type: boolean `true`, expected u16"},
      {"port = [1]", "invalid type: sequence, expected u16"},
      {"port = { a = 1 }", "invalid type: map, expected u16"},
      {"port = 1979-05-27", "invalid type: map, expected u16"},
      {"tun_fd = 2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"tun_fd = -2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"allow_lan = 1", "invalid type: integer `1`, expected a boolean"},
      {"allow_lan = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"bind_address = 1", "invalid type: integer `1`, expected a string"},
      {"inbound_send_buffer = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"outbound_recv_buffer = -1", "invalid value: integer `-1`, expected u32"},
      {"nofile = -1", "invalid value: integer `-1`, expected u64"},
      {"nofile = \"1\"", "invalid type: string \"1\", expected u64"},
      {"client_version = 1.5", "invalid type: floating point `1.5`, expected a string"},
      {"tun = 5", "invalid type: integer `5`, expected struct Tun"},
      {"profile = \"x\"", "invalid type: string \"x\", expected struct Profile"},
      {"tracing = false", "invalid type: boolean `false`, expected struct Config"},
      {"proxies = {}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    // The smallest document has [profile] itself; a top-level `profile` would redefine it.
    std::string text = c.top.starts_with("profile")
                           ? std::string("log_level = \"info\"\nrules = []\n") +
                                 std::string(c.top) +
                                 "\n[dns]\nenable = false\nlisten = \"l\"\nnameserver = []\n"
                           : document(c.top);
    EXPECT_EQ(message_of(text), c.message) << c.top;
  }
}

TEST(ConfigReaderTest, ScalarValuesThatRead) {
  // The single-quoted TOML string keeps its backslash, the newline right after the opening triple
  // quotes is dropped so that "multi" remains, and 0x10 reads as 16. `Port` and `ipv6` are not
  // known keys, so port stays 65535 and ipv6_first stays false.
  auto config =
      Config::from_toml(document("port = 65535\ntun_fd = -1\nbind_address = "
                                 "'lit\\eral'\nclient_version = \"\"\"\nmulti\"\"\"\n"
                                 "Port = 5\nipv6 = true\nsocks_port = 0x10"));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->port, 65535);
  EXPECT_EQ(config->socks_port, 16);
  EXPECT_EQ(config->tun_fd, -1);
  EXPECT_EQ(config->bind_address, "lit\\eral");
  EXPECT_EQ(config->client_version, "multi");
  EXPECT_FALSE(config->ipv6_first);
}

TEST(ConfigReaderTest, UnknownKeysAreSkippedWithTheirValues) {
  // Skipped values are not held to any field's type: the array mixes kinds, and [unknown] has a
  // string `port` that would fail as a top-level key.
  auto config = Config::from_toml(
      document("Port = 5\nipv6 = true\nextra = [1, \"two\", { three = 3 }]", "",
               "[unknown]\nport = \"not read\"\n[unknown.deeper]\nx = 1979-05-27"));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->port, 0);
  EXPECT_FALSE(config->ipv6_first);
}

TEST(ConfigReaderTest, KeyRepeatedInTomlSyntaxIsTheParsersError) {
  auto config = Config::from_toml(document("port = 1\nport = 2"));
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().message.find("redefine"), std::string::npos) << config.error().message;
  EXPECT_EQ(config.error().line, 4);
  EXPECT_TRUE(config.error().key_path.empty());
}

TEST(ConfigReaderTest, SyntaxErrorCarriesItsPosition) {
  auto config = Config::from_toml("log_level = \"info\"\nrules = [\n");
  ASSERT_FALSE(config);
  EXPECT_FALSE(config.error().message.empty());
  // The array is left unclosed, and the test asks for a positive line number, not an exact one, so
  // it doesn't depend on where the parser notices the end of input.
  EXPECT_GT(config.error().line, 0);
  EXPECT_EQ(config.error().text().find(config.error().message), 0u);
}

TEST(ConfigReaderTest, ErrorNamesKeyPathAndPosition) {
  auto config = Config::from_toml(document("", "", "[tun]\nenable = true\nauto_route = 1\n"));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(config.error().key_path, "tun.auto_route");
  EXPECT_EQ(config.error().line, 12);
  EXPECT_EQ(config.error().column, 14);
  EXPECT_EQ(config.error().text(),
            "invalid type: integer `1`, expected a boolean for key `tun.auto_route` at line 12 "
            "column 14");
}

// Both values in a pair are wrong, so the message shows which one was read first. Going through a
// key-sorted table as it stands would report the other one.
TEST(ConfigReaderTest, FirstFailureInDocumentOrderDecides) {
  // `socks_port` fails first in the file although `port` sorts before it.
  auto top = Config::from_toml(document("socks_port = \"a\"\nport = \"b\""));
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message, "invalid type: string \"a\", expected u16");
  EXPECT_EQ(top.error().key_path, "socks_port");

  // A [tun] table written before [dns] is read before it, though `dns` sorts first.
  auto tables = Config::from_toml(
      "log_level = \"info\"\nrules = []\n[profile]\n[tun]\nenable = 1\n"
      "[dns]\nenable = \"no\"\nlisten = \"l\"\nnameserver = []\n");
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().message, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(tables.error().key_path, "tun.enable");

  // Inside a table as well: `nameserver` before `enable`.
  auto inner = Config::from_toml(
      "log_level = \"info\"\nrules = []\n[profile]\n"
      "[dns]\nnameserver = 5\nenable = \"no\"\nlisten = \"l\"\n");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message, "invalid type: integer `5`, expected a sequence");

  // A bad value anywhere wins over a missing key, which is only known after the last key.
  EXPECT_EQ(message_of("port = 70000\n"), "invalid value: integer `70000`, expected u16");
}

TEST(ConfigReaderTest, LogLevels) {
  struct Case {
    std::string_view text;
    std::optional<LogLevel> level;
  };
  // nullopt marks a text that must be rejected. Names match in any letter case but only whole and
  // without spaces; numbers run from 1 (Error) to 5 (Trace) and may carry one plus sign and
  // leading zeros, so "+3" and "003" are Info. A number too long for an integer type fails with
  // the same message as other bad text.
  const Case cases[] = {
      {"INFO", LogLevel::Info},   {"Warn", LogLevel::Warn},
      {"3", LogLevel::Info},      {"+3", LogLevel::Info},
      {"003", LogLevel::Info},    {"1", LogLevel::Error},
      {"5", LogLevel::Trace},     {"trace", LogLevel::Trace},
      {"dEbUg", LogLevel::Debug}, {"0", std::nullopt},
      {"6", std::nullopt},        {"-1", std::nullopt},
      {" info", std::nullopt},    {"information", std::nullopt},
      {"+", std::nullopt},        {"++3", std::nullopt},
      {"", std::nullopt},         {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string text = "log_level = \"" + std::string(c.text) +
                       "\"\nrules = []\n[profile]\n[dns]\nenable = false\nlisten = \"l\"\n"
                       "nameserver = []\n";
    auto config = Config::from_toml(text);
    if (c.level) {
      ASSERT_TRUE(config) << c.text << ": " << config.error().text();
      EXPECT_EQ(config->log_level, c.level) << c.text;
    } else {
      ASSERT_FALSE(config) << c.text;
      EXPECT_EQ(config.error().message,
                "log level deserialisation error :error parsing level: expected one of "
                "\"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 1-5")
          << c.text;
    }
  }
  // The number form works only as a string: a TOML integer fails on its kind before the level is
  // parsed.
  EXPECT_EQ(message_of("log_level = 3\n"), "invalid type: integer `3`, expected a string");
}

TEST(ConfigReaderTest, RuleLines) {
  struct Case {
    std::string_view line;
    RuleEntry entry;
  };
  // A line is split at its commas. With two parts, the second is the target and the middle member
  // is empty; from three parts on, the third is the target and the rest are parameters.
  // "A,b,c,d,,e" gives target c and the parameters d, an empty one and e. Spaces are kept, and
  // empty parts are accepted.
  const Case cases[] = {
      {"GEOIP,CN,DIRECT", {"GEOIP", "CN", "DIRECT", {}}},
      {"MATCH,DIRECT", {"MATCH", "", "DIRECT", {}}},
      {"IP-CIDR,1.0.0.0/8,DIRECT,no-resolve", {"IP-CIDR", "1.0.0.0/8", "DIRECT", {"no-resolve"}}},
      {"DOMAIN, a.com, DIRECT", {"DOMAIN", " a.com", " DIRECT", {}}},
      {"MATCH,", {"MATCH", "", "", {}}},
      {"A,b,c,d,,e", {"A", "b", "c", {"d", "", "e"}}},
      {",", {"", "", "", {}}},
  };
  for (const auto& c : cases) {
    auto entry = deserialize_rules(c.line);
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(*entry, c.entry) << c.line;
  }
  EXPECT_EQ(deserialize_rules("MATCH").error(), "MATCH");

  auto config = Config::from_toml(
      "log_level = \"info\"\nrules = [\"GEOIP,CN,DIRECT\", \"MATCH,REJECT\"]\n[profile]\n"
      "[dns]\nenable = false\nlisten = \"l\"\nnameserver = []\n");
  ASSERT_TRUE(config) << config.error().text();
  ASSERT_EQ(config->rules->size(), 2u);
  EXPECT_EQ((*config->rules)[1].target, "REJECT");

  struct Bad {
    std::string_view rules;
    std::string message;
  };
  // An empty line has just one part, so it fails like "MATCH", and the message ends at the colon
  // because the line itself is what follows the prefix. A plain string fails before any splitting,
  // since rules has to be an array even for one line.
  const Bad bad[] = {
      {"[\"GEOIP,CN,DIRECT\", \"MATCH\"]", "proxy rule deserialisation error :MATCH"},
      {"[\"\"]", "proxy rule deserialisation error :"},
      {"\"MATCH,DIRECT\"", "invalid type: string \"MATCH,DIRECT\", expected a sequence"},
      {"[\"MATCH,DIRECT\", 1]", "invalid type: integer `1`, expected a string"},
      // Every line is a string before any is split.
      {"[\"MATCH\", 1]", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& b : bad) {
    std::string text = "log_level = \"info\"\nrules = " + std::string(b.rules) +
                       "\n[profile]\n[dns]\nenable = false\nlisten = \"l\"\nnameserver = []\n";
    EXPECT_EQ(message_of(text), b.message) << b.rules;
  }
}

TEST(ConfigReaderTest, TunSection) {
  auto table = Config::from_toml(
      document("", "", "[tun]\nenable = true\nauto_route = false\nauto_detect_interface = true"));
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_TRUE(table->tun);
  EXPECT_TRUE(table->tun->enable);
  EXPECT_FALSE(table->tun->dns_hijack);
  EXPECT_TRUE(table->tun->auto_detect_interface);

  // The positional order is enable, dns_hijack, auto_route, auto_detect_interface. dns_hijack can
  // be left out of a table, as above, but not of an array, where a value is known by its position
  // alone.
  auto positional = Config::from_toml(document("tun = [true, [\"a\", \"b\"], true, false]"));
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->tun->dns_hijack, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(positional->tun->auto_route);

  struct Case {
    std::string_view top;
    std::string message;
  };
  // [true, [], true] fails for want of a fourth value, and a fifth one gets a different wording. A
  // date-time reads as a map without keys, so it lacks `enable`; the same value makes an empty
  // entry in a list of proxies, where no key is required.
  const Case cases[] = {
      {"tun = [true, [], true]", "invalid length 3, expected struct Tun with 4 elements"},
      {"tun = []", "invalid length 0, expected struct Tun with 4 elements"},
      {"tun = [true, [], true, false, 1]", "invalid length 5, expected 4 elements in sequence"},
      {"tun = [1, [], true, false]", "invalid type: integer `1`, expected a boolean"},
      {"tun = { enable = true, dns_hijack = \"a\", auto_route = true, auto_detect_interface = "
       "true }",
       "invalid type: string \"a\", expected a sequence"},
      {"tun = { enable = true, dns_hijack = [1], auto_route = true, auto_detect_interface = true }",
       "invalid type: integer `1`, expected a string"},
      {"tun = 1979-05-27T07:32:00Z", "missing field `enable`"},
      {"tun = { auto_route = true, auto_detect_interface = true }", "missing field `enable`"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(document(c.top)), c.message) << c.top;
}

TEST(ConfigReaderTest, ProfileAndTracingSections) {
  auto set = Config::from_toml(document("", "", "[profile.unused]\n"));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_FALSE(set->profile.store_fake_ip);

  const std::string head = "log_level = \"info\"\nrules = []\n";
  const std::string dns = "\n[dns]\nenable = false\nlisten = \"l\"\nnameserver = []\n";
  auto stored = Config::from_toml(head + "profile = { store_fake_ip = true }" + dns);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->profile.store_fake_ip, true);

  auto positional = Config::from_toml(head + "profile = [true]" + dns);
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->profile.store_fake_ip, true);

  EXPECT_EQ(message_of(head + "profile = []" + dns),
            "invalid length 0, expected struct Profile with 1 element");
  EXPECT_EQ(message_of(head + "profile = [true, false]" + dns),
            "invalid length 2, expected 1 element in sequence");

  // [tracing] may be empty since its three keys are optional, while the array form below needs all
  // three values.
  auto empty_tracing = Config::from_toml(document("", "", "[tracing]"));
  ASSERT_TRUE(empty_tracing) << empty_tracing.error().text();
  EXPECT_FALSE(empty_tracing->tracing.log_path);
  EXPECT_FALSE(empty_tracing->tracing.max_files);

  auto tracing = Config::from_toml(document("tracing = [\"/tmp/l\", 10, 2]"));
  ASSERT_TRUE(tracing) << tracing.error().text();
  EXPECT_EQ(tracing->tracing.log_path, "/tmp/l");
  EXPECT_EQ(tracing->tracing.max_file_size, 10u);
  EXPECT_EQ(tracing->tracing.max_files, 2u);

  EXPECT_EQ(message_of(document("tracing = [\"/tmp/l\"]")),
            "invalid length 1, expected struct Config with 3 elements");
  EXPECT_EQ(message_of(document("tracing = { max_files = -2 }")),
            "invalid value: integer `-2`, expected u64");
}

TEST(ConfigReaderTest, KeepAliveDuration) {
  struct Good {
    std::string_view top;
    Duration value;
  };
  // Nanoseconds of a second or more are carried into seconds: secs 1 with nanos 1500000000 becomes
  // 2 s and 500000000 ns. In the last case the largest u32, 4294967295, becomes 4 s and 294967295
  // ns. The order of the keys makes no difference.
  const Good good[] = {
      {"keep_alive = { secs = 30, nanos = 0 }", {30, 0}},
      {"keep_alive = [30, 0]", {30, 0}},
      {"keep_alive = { nanos = 1500000000, secs = 1 }", {2, 500000000}},
      {"keep_alive = [0, 4294967295]", {4, 294967295}},
  };
  for (const auto& g : good) {
    auto config = Config::from_toml(document(g.top));
    ASSERT_TRUE(config) << g.top << ": " << config.error().text();
    EXPECT_EQ(config->keep_alive, g.value) << g.top;
  }
  struct Bad {
    std::string_view top;
    std::string message;
  };
  // Unlike the top level and the proxy entries, a duration rejects unknown keys, even when both of
  // its own are present. With `millis` ahead of a bad `secs`, the unknown key is the error
  // reported, since it comes first in the text.
  const Bad bad[] = {
      {"keep_alive = 30", "invalid type: integer `30`, expected struct Duration"},
      {"keep_alive = \"30s\"", "invalid type: string \"30s\", expected struct Duration"},
      {"keep_alive = { secs = 30 }", "missing field `nanos`"},
      {"keep_alive = {}", "missing field `secs`"},
      {"keep_alive = { secs = 30, nanos = 0, millis = 1 }",
       "unknown field `millis`, expected `secs` or `nanos`"},
      {"keep_alive = { millis = 1, secs = \"x\" }",
       "unknown field `millis`, expected `secs` or `nanos`"},
      {"keep_alive = [30]", "invalid length 1, expected struct Duration"},
      {"keep_alive = [30, 0, 0]", "invalid length 3, expected 2 elements in sequence"},
      {"keep_alive = { secs = -1, nanos = 0 }", "invalid value: integer `-1`, expected u64"},
      {"keep_alive = { secs = 1, nanos = 4294967296 }",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& b : bad) EXPECT_EQ(message_of(document(b.top)), b.message) << b.top;
}

TEST(ConfigReaderTest, SectionsReadTheSameInEveryTomlForm) {
  // The two fixtures have to be edited together: changing one of the members compared below in a
  // single file breaks this test.
  auto headers = Config::from_toml(read_file(kFixtures + "full.toml"));
  auto inline_form = Config::from_toml(read_file(kFixtures + "full_inline.toml"));
  ASSERT_TRUE(headers) << headers.error().text();
  ASSERT_TRUE(inline_form) << inline_form.error().text();
  EXPECT_EQ(inline_form->tun->dns_hijack, headers->tun->dns_hijack);
  ASSERT_TRUE(inline_form->proxies);
  ASSERT_EQ(inline_form->proxies->size(), 2u);
  EXPECT_EQ((*inline_form->proxies)[0], (*headers->proxies)[0]);
  // The positional entry gives all twenty values, so none stays absent.
  const Proxy& b = (*inline_form->proxies)[1];
  EXPECT_EQ(b.name, "proxy-b");
  EXPECT_EQ(b.port, 8443);
  EXPECT_EQ(b.password, "");
  EXPECT_EQ(b.alpn, std::vector<std::string>{});
  EXPECT_EQ(b.backup_ports, std::vector<std::uint16_t>{});
  EXPECT_EQ(inline_form->rules, headers->rules);
  EXPECT_EQ(inline_form->tracing.log_path, headers->tracing.log_path);
  EXPECT_EQ(inline_form->dns.listen, headers->dns.listen);
  EXPECT_EQ(inline_form->dns.fake_ip_range, headers->dns.fake_ip_range);
  EXPECT_EQ(inline_form->keep_alive, headers->keep_alive);
}

// Bad input of any kind gives an error value, never a crash or an exception.
TEST(ConfigReaderTest, TruncatedAndGarbageInputFailsCleanly) {
  // Without name servers: a changed byte could turn an address into a host name to look up.
  std::string full = read_file(kFixtures + "full.toml");
  // The replacement runs up to the next newline, so it relies on the fixture's name server array
  // standing on one line. The ASSERT_TRUE on the result catches a leftover that no longer parses,
  // before the loops use the text as a good document.
  auto servers = full.find("nameserver = [");
  ASSERT_NE(servers, std::string::npos);
  full.replace(servers, full.find('\n', servers) - servers, "nameserver = []");
  ASSERT_TRUE(Config::from_toml(full));
  // The prefixes run from the empty text to one byte short of the whole. A cut after an optional
  // key can leave a valid document, so success is allowed and a failure is checked only for having
  // a message.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto config = Config::from_toml(std::string_view(full).substr(0, n));
    if (!config) {
      EXPECT_FALSE(config.error().message.empty()) << n;
    }
  }

  // The fixed seed makes the generator repeat its sequence, so a failing round can be reproduced.
  // The distribution is over int because the standard doesn't allow character types there.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 500; ++round) {
    std::string garbage(static_cast<std::size_t>(1 + round % 64), '\0');
    for (auto& c : garbage) c = static_cast<char>(byte(random));
    auto config = Config::from_toml(garbage);
    // Failure is required here, unlike for the prefixes: even bytes that happen to be valid TOML,
    // such as a single newline, lack the required keys. The lengths run from 1 to 64.
    ASSERT_FALSE(config);
    EXPECT_FALSE(config.error().message.empty());
  }

  // Single-byte changes of a good document reach the reader past the parser.
  std::uniform_int_distribution<std::size_t> where(0, full.size() - 1);
  for (int round = 0; round < 2000; ++round) {
    std::string mutated = full;
    mutated[where(random)] = static_cast<char>(byte(random));
    auto config = Config::from_toml(mutated);
    if (!config) {
      EXPECT_FALSE(config.error().message.empty());
    }
  }

  // The brackets balance, so the depth of 5000 is the point: it has to come back as an error and
  // not exhaust the stack through recursion.
  const std::string deep = "x = " + std::string(5000, '[') + std::string(5000, ']');
  EXPECT_FALSE(Config::from_toml(deep));
  // The length of 19 takes in the NUL after the 18 visible characters, which a constructor from a
  // C string would drop.
  EXPECT_FALSE(Config::from_toml(std::string("log_level = \"info\"\0", 19)));
}

}  // namespace
}  // namespace tarvonic::app
