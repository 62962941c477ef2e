/*
 * Feeds small TOML texts to Config::from_toml and checks what becomes of the `proxies` list: the
 * fields read, the keys skipped, and the message, key path and line for a rejected value. Good
 * input goes through proxies_of, which turns a failed read into a test failure and an empty list;
 * bad input goes through message_of, or is read directly when the position matters too. An entry
 * may be a [[proxies]] table, an inline table or a positional array.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config.hpp"
#include "config_test_support.hpp"

namespace tarvonic::app {
namespace {

using testing::document;
using testing::message_of;

// ADD_FAILURE is used because gtest's ASSERT macros return without a value and so need a void
// function. The test goes on with an empty list after a failure, so callers assert the size before
// they index.
std::vector<Proxy> proxies_of(const std::string& text) {
  auto config = Config::from_toml(text);
  if (!config) {
    ADD_FAILURE() << config.error().text();
    return {};
  }
  if (!config->proxies) {
    ADD_FAILURE() << "no proxies";
    return {};
  }
  return *config->proxies;
}

// One [[proxies]] entry holding `keys`.
std::string entry(std::string_view keys) {
  // The entry comes last because a TOML header claims the keys that follow it: a top-level key
  // written after [[proxies]] would land in the proxy.
  return document("", "", "[[proxies]]\n" + std::string(keys));
}

TEST(ConfigProxyTest, AbsentAndEmptyLists) {
  auto absent = Config::from_toml(document());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->proxies);
  EXPECT_TRUE(proxies_of(document("proxies = []")).empty());

  auto bare = proxies_of(entry(""));
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0], Proxy{});
}

TEST(ConfigProxyTest, EntryWithEveryKey) {
  // The last keys must leave no trace: `Name` differs in case, `amux` is unknown, and
  // [proxies.sub] is a subtable whose string `port` would be a type error if it were read. 70000
  // for udp_port is above 65535, so that field has to be wider than port.
  auto list = proxies_of(entry(
      "name = \"a\"\nprotocol = \"trojanx\"\nserver = \"s\"\nsni = \"\"\nport = 65535\n"
      "password = \"\"\nquic = true\nquic_max_stream_in_conn = 4294967295\nsmux = false\n"
      "smux_concurrency = 0\nsmux_session_lifetime = 600\nalpn = []\nskip_cert_verify = true\n"
      "source_name = \"src\"\nrouter_name = \"r\"\nenable_session = false\nudp_port = 70000\n"
      "interface_name = \"en0\"\noutbound = \"10.0.0.1\"\nbackup_ports = [0, 65535]\n"
      "Name = \"ignored\"\namux = 1\n[proxies.sub]\nport = \"not read\""));
  ASSERT_EQ(list.size(), 1u);
  Proxy want;
  want.name = "a";
  want.protocol = "trojanx";
  want.server = "s";
  want.sni = "";
  want.port = 65535;
  want.password = "";
  want.quic = true;
  want.quic_max_stream_in_conn = 4294967295u;
  want.smux = false;
  want.smux_concurrency = 0;
  want.smux_session_lifetime = 600;
  want.alpn = std::vector<std::string>{};
  want.skip_cert_verify = true;
  want.source_name = "src";
  want.router_name = "r";
  want.enable_session = false;
  want.udp_port = 70000;
  want.interface_name = "en0";
  want.outbound = "10.0.0.1";
  want.backup_ports = std::vector<std::uint16_t>{0, 65535};
  EXPECT_EQ(list[0], want);
}

TEST(ConfigProxyTest, KeysMatchExactly) {
  auto list = proxies_of(entry("Name = \"a\"\nPORT = 1"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].name);
  EXPECT_FALSE(list[0].port);

  // The same key in two entries is no repetition.
  auto two = proxies_of(document("proxies = [{ name = \"a\" }, { name = \"a\", port = 1 }]"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].name, "a");
  EXPECT_EQ(two[1].port, 1);
}

TEST(ConfigProxyTest, ValueKindsAndRanges) {
  struct Case {
    std::string_view keys;
    std::string message;
  };
  // An integer outside the field's range is an `invalid value`, while another kind of value is an
  // `invalid type`, with no conversion: 443.0 and "443" both fail for a u16. For arrays the
  // message quotes the failing element, so [443, 70000] names 70000.
  const Case cases[] = {
      {"port = 65536", "invalid value: integer `65536`, expected u16"},
      {"port = -1", "invalid value: integer `-1`, expected u16"},
      {"port = true", "invalid type: boolean `true`, expected u16"},
      {"port = 443.0", "invalid type: floating point `443.0`, expected u16"},
      {"port = \"443\"", "invalid type: string \"443\", expected u16"},
      {"udp_port = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"smux_concurrency = -1", "invalid value: integer `-1`, expected u32"},
      {"backup_ports = [443, 70000]", "invalid value: integer `70000`, expected u16"},
      {"backup_ports = 443", "invalid type: integer `443`, expected a sequence"},
      {"backup_ports = [\"443\"]", "invalid type: string \"443\", expected u16"},
      {"quic = 1", "invalid type: integer `1`, expected a boolean"},
      {"quic = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"alpn = 5", "invalid type: integer `5`, expected a sequence"},
      {"alpn = [\"h2\", 1]", "invalid type: integer `1`, expected a string"},
      {"name = 1", "invalid type: integer `1`, expected a string"},
      {"password = { a = 1 }", "invalid type: map, expected a string"},
      {"outbound = 1979-05-27", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(entry(c.keys)), c.message) << c.keys;

  auto ok = proxies_of(entry("udp_port = 70000\nport = 0"));
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].udp_port, 70000u);
  EXPECT_EQ(ok[0].port, 0);
}

TEST(ConfigProxyTest, ErrorNamesTheEntry) {
  auto config = Config::from_toml(
      document("", "", "[[proxies]]\nname = \"a\"\n[[proxies]]\nname = \"b\"\nport = 70000"));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().key_path, "proxies[1].port");
  EXPECT_EQ(config.error().line, 14);
}

TEST(ConfigProxyTest, RepeatedKeyIsTheParsersError) {
  // The second `name` also has the wrong type, yet the error is about the redefinition, because
  // the text is parsed before any field is read.
  auto config = Config::from_toml(entry("name = \"a\"\nname = 5"));
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().message.find("redefine"), std::string::npos) << config.error().message;
}

TEST(ConfigProxyTest, InlineElements) {
  // Twenty values in the order of the keys in EntryWithEveryKey. The array is left open: "]]"
  // closes the entry and the list, and ", 1]]" makes the entry 21 values long.
  const std::string twenty =
      "[\"a\", \"trojan\", \"s\", \"sni\", 443, \"pw\", false, 16, true, 8, 0, [\"h2\"], false, "
      "\"src\", \"r\", true, 5000, \"en0\", \"10.0.0.1\", [8443]";
  auto positional = proxies_of(document("proxies = [" + twenty + "]]"));
  ASSERT_EQ(positional.size(), 1u);
  EXPECT_EQ(positional[0].name, "a");
  EXPECT_EQ(positional[0].port, 443);
  EXPECT_EQ(positional[0].smux, true);
  EXPECT_EQ(positional[0].alpn, std::vector<std::string>{"h2"});
  EXPECT_EQ(positional[0].udp_port, 5000u);
  EXPECT_EQ(positional[0].backup_ports, std::vector<std::uint16_t>{8443});

  struct Case {
    std::string top;
    std::string message;
  };
  // Values are read in order before the length is judged: [[1]] is also too short, but its first
  // element fails as a non-string. Too few values and too many give different wordings.
  const Case cases[] = {
      {"proxies = [[\"a\"]]", "invalid length 1, expected struct Proxy with 20 elements"},
      {"proxies = [[]]", "invalid length 0, expected struct Proxy with 20 elements"},
      {"proxies = [[1]]", "invalid type: integer `1`, expected a string"},
      {"proxies = [5]", "invalid type: integer `5`, expected struct Proxy"},
      {"proxies = [\"a\"]", "invalid type: string \"a\", expected struct Proxy"},
      {"proxies = [" + twenty + ", 1]]", "invalid length 21, expected 20 elements in sequence"},
      {"proxies = [{ name = \"a\" }, 5]", "invalid type: integer `5`, expected struct Proxy"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(document(c.top)), c.message) << c.top;

  // A date-time has no member keys: an entry with every field absent.
  auto dated = proxies_of(document("proxies = [1979-05-27]"));
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_EQ(dated[0], Proxy{});
}

}  // namespace
}  // namespace tarvonic::app
