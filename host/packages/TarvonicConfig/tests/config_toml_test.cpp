/*
 * Checks the reader and writer against each other in memory, with no files and no outside
 * programs. A sample text goes through parse into a record, through convert into text and through
 * parse again, which pins both the values and the exact layout. A table of short texts then drives
 * parse to either an accepted record or a typed error, whose kind and key path are compared.
 * Further tests cover render options, JSON and YAML output, integers too large for TOML, and the
 * wording and position of errors. The tests share constant texts and small helpers but no changing
 * state, so their order does not matter.
 */
#include "TarvonicConfigTOML/config_toml.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace zyvra::tarvonic_config {
namespace {

// What the UI library sends, with keys the record does not know at several levels.
constexpr std::string_view kUiSample = R"(port = 6789
socks_port = 7891
ipv6_first = true
tun_fd = 12
log_level = "info"
client_version = "2.4.1"
rules = ["DOMAIN-SUFFIX,example.com,DIRECT", "GEOIP,CN,DIRECT", "MATCH,smart"]
tun = { enable = true, dns_hijack = [], auto_route = true, auto_detect_interface = false }
keep_alive = 30.0

[profile]
store_fake_ip = false

[dns]
enable = true
listen = "[::]:53"
enhanced_mode = "fake-ip"
fake_ip_range = "198.18.0.0/16"
nameserver = ["223.5.5.5", "tls://1.1.1.1:853"]
default_nameserver = []
cache_size = 512

[Interface]
PrivateKey = "cHJpdmF0ZQ=="
Address = "10.8.0.2/32"

[Peer]
PublicKey = "cHVibGlj"
Endpoint = "203.0.113.9:51820"
AllowedIPs = "0.0.0.0/0, ::/0"
PersistentKeepalive = 25

[[proxies]]
name = "smart"
protocol = "trojanx"
server = "relay-1.example.net"
sni = "relay-1.example.net"
port = 443
password = "token-abc"
quic = false
quic_max_stream_in_conn = 64
enable_session = true
amux = true
amux_max_accepts = 16
amux_concurrency = 4
alpn = ["h2"]
skip_cert_verify = false
source_name = "HK01"
router_name = "smart-hk"
udp = true

[[proxies]]
name = "backup"
protocol = "trojanx"
server = "relay-2.example.net"
port = 8443
udp_port = 70000
backup_ports = [8443, 443, 443]
)";

// The sample as the application writes it: known keys only, plain values first, then the
// sections (capitalised names first), then the proxy entries, each group in key byte order.
constexpr std::string_view kUiSampleRendered = R"(client_version = '2.4.1'
log_level = 'info'
port = 6789
rules = [ 'DOMAIN-SUFFIX,example.com,DIRECT', 'GEOIP,CN,DIRECT', 'MATCH,smart' ]
socks_port = 7891
tun_fd = 12

[Interface]
Address = '10.8.0.2/32'
PrivateKey = 'cHJpdmF0ZQ=='

[Peer]
AllowedIPs = '0.0.0.0/0, ::/0'
Endpoint = '203.0.113.9:51820'
PersistentKeepalive = 25
PublicKey = 'cHVibGlj'

[dns]
default_nameserver = []
enable = true
enhanced_mode = 'fake-ip'
fake_ip_range = '198.18.0.0/16'
listen = '[::]:53'
nameserver = [ '223.5.5.5', 'tls://1.1.1.1:853' ]

[keep_alive]
nanos = 0
secs = 30

[profile]
store_fake_ip = false

[tun]
auto_detect_interface = false
auto_route = true
dns_hijack = []
enable = true

[[proxies]]
alpn = [ 'h2' ]
amux = true
amux_concurrency = 4
amux_max_accepts = 16
enable_session = true
name = 'smart'
password = 'token-abc'
port = 443
protocol = 'trojanx'
quic = false
quic_max_stream_in_conn = 64
router_name = 'smart-hk'
server = 'relay-1.example.net'
skip_cert_verify = false
sni = 'relay-1.example.net'
source_name = 'HK01'

[[proxies]]
backup_ports = [ 8443, 443, 443 ]
name = 'backup'
port = 8443
protocol = 'trojanx'
server = 'relay-2.example.net'
udp_port = 70000)";

// A failed conversion is recorded as a test failure and comes back as an empty string. Since an
// empty record also renders as "", it is the check inside that tells the two apart.
std::string render(const TarvonicConfig& config, FormatOptions options = FormatOptions::defaults) {
  auto text = convert(config, ConversionFormat::toml, options);
  // The streamed part runs only when the check fails, so error() is not called on a result that
  // holds a value. The same pattern is used throughout these tests.
  EXPECT_TRUE(text) << text.error().description();
  return text.value_or("");
}

// Follows one realistic text through reading, writing and reading again. Unknown keys at the root,
// in [dns] and in a proxy entry must vanish without an error, and the known ones must survive.
TEST(ConfigTomlTest, UiSampleKeepsExactlyTheKnownKeys) {
  auto config = parse(kUiSample);
  ASSERT_TRUE(config) << config.error().description();
  EXPECT_EQ(config->tunFd, 12);
  // The text has keep_alive = 30.0, a float; the record holds it as whole seconds and nanoseconds.
  EXPECT_EQ(config->keepAlive, (Duration{.secs = 30}));
  EXPECT_EQ(config->tun, (Tun{.enable = true,
                              .dnsHijack = std::vector<std::string>{},
                              .autoRoute = true,
                              .autoDetectInterface = false}));
  EXPECT_EQ(config->dns->enhancedMode, DNS::EnhancedMode::fakeIP);
  // An empty list in the text is a set field holding no elements, which differs from a missing
  // key. The optional must hold a value here, while dns.ipv6 below must not.
  EXPECT_EQ(config->dns->defaultNameserver, std::vector<std::string>{});
  EXPECT_FALSE(config->dns->ipv6.has_value());
  EXPECT_FALSE(config->tracing.has_value());
  EXPECT_FALSE(config->interface->localTunAddress.has_value());
  EXPECT_EQ(config->peer->persistentKeepalive, 25);
  ASSERT_EQ(config->proxies->size(), 2u);
  EXPECT_EQ((*config->proxies)[0].name, "smart");
  // 70000 is above 65535, so udp_port needs a wider type than port, which is held in 16 bits.
  EXPECT_EQ((*config->proxies)[1].udpPort, 70000u);
  // The list keeps its order and its repeated 443; nothing is sorted or merged.
  EXPECT_EQ((*config->proxies)[1].backupPorts, (std::vector<std::uint16_t>{8443, 443, 443}));

  const std::string text = render(*config);
  // The layout is compared byte for byte. The inline tun table becomes a [tun] section, the float
  // keep_alive becomes a table with nanos and secs, and there is no newline after the last value.
  EXPECT_EQ(text, kUiSampleRendered);

  // Reading the render back must give the same record, so the change of form in tun and keep_alive
  // loses no value.
  auto again = parse(text);
  ASSERT_TRUE(again) << again.error().description();
  EXPECT_EQ(*again, *config);
}

TEST(ConfigTomlTest, EveryFieldSurvivesAWriteAndARead) {
  // The values are picked for the edges of the writer and need not suit the core. Integers sit at
  // their limits, such as 65535, 4294967295 and 9223372036854775807, the largest integer TOML can
  // hold. Strings carry quotes, a line break and a non-ASCII letter. Profile{} and the middle
  // Proxy{} are set but empty, so they must come back as present, and the proxy list must still
  // have three entries.
  TarvonicConfig full{
      .port = 0,
      .socksPort = 65535,
      .tproxyPort = 7892,
      .bindAddress = "*",
      .allowLan = false,
      .tunFd = -1,
      .tun = Tun{.enable = false, .dnsHijack = {{"198.18.0.2:53"}}},
      .ipv6 = true,
      .interfaceName = "eth0",
      .logLevel = LogLevel::error,
      .inboundSendBuffer = 0,
      .inboundRecvBuffer = 4294967295u,
      .outboundSendBuffer = 1,
      .outboundRecvBuffer = 2,
      .vpnProtectPath = "/run/protect",
      .clientVersion = "",
      .profile = Profile{},
      .dns = DNS{.enable = true,
                 .listen = "127.0.0.1:53",
                 .ipv6 = true,
                 .nameserver = std::vector<std::string>{},
                 .defaultNameserver = {{"192.0.2.1"}},
                 .enhancedMode = DNS::EnhancedMode::normal,
                 .fakeIpRange = "198.18.0.0/16",
                 .proxyServer = "smart"},
      .tracing =
          Trace{.logPath = "/tmp/core.log", .maxFileSize = 9223372036854775807u, .maxFiles = 0},
      .rules = std::vector<std::string>{},
      .proxies = {{Proxy{.name = "Zürich \"main\"", .quic = true}, Proxy{},
                   Proxy{.smux = false, .smuxConcurrency = 8, .smuxSessionLifetime = 600}}},
      .interface = WireGuardInterface{.localTunAddress = "10.0.0.2"},
      .peer = WireGuardPeer{.presharedKey = "multi\nline"},
      .noDelay = true,
      .fastOpen = false,
      .keepAlive = Duration{.secs = 0, .nanos = 250'000'000},
      .nofile = 1024,
      .tunnelIpv4Address = "10.0.0.1",
      .tunnelIpv6Address = "fd00::1",
      .ipv6Switch = true,
  };
  const std::string text = render(full);
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error().description() << "\n" << text;
  // Comparing whole records means a field that the writer or reader leaves out shows up here,
  // provided it is given a value above. A new field therefore needs an entry in the initialiser.
  EXPECT_EQ(*back, full) << text;
  // Non-ASCII stays as it is under the default options.
  EXPECT_NE(text.find("Zürich"), std::string::npos) << text;
}

// Presence decides what is written, not the value: a field without a value leaves no key, and a
// section that is unset leaves no header.
TEST(ConfigTomlTest, UnsetFieldsWriteNothing) {
  EXPECT_EQ(render(TarvonicConfig{}), "");
  // Zero is a value like others, so it is written. The result has no closing newline.
  EXPECT_EQ(render(TarvonicConfig{.port = 0}), "port = 0");
  // A section is written as soon as it is set, with just the keys set inside it and no blank line
  // in front when it comes first.
  EXPECT_EQ(render(TarvonicConfig{.dns = DNS{.enhancedMode = DNS::EnhancedMode::normal}}),
            "[dns]\nenhanced_mode = 'normal'");
  // A set but empty section still gets its bare header, and an empty list is written as []. Plain
  // values come before sections, so rules precedes [tun] although the record declares tun first.
  EXPECT_EQ(render(TarvonicConfig{.tun = Tun{}, .rules = std::vector<std::string>{}}),
            "rules = []\n\n[tun]");
  // An empty text or one of comments only is a record with nothing set.
  EXPECT_EQ(parse(""), TarvonicConfig{});
  EXPECT_EQ(parse("# only a comment\n\n"), TarvonicConfig{});
}

TEST(ConfigTomlTest, OptionsReachTheRenderer) {
  // The C++ literal holds three characters: a, one backslash and b.
  const TarvonicConfig config{.bindAddress = "a\\b"};
  // The defaults allow literal strings in single quotes, where a backslash stands for itself, so
  // one is written.
  EXPECT_EQ(render(config), "bind_address = 'a\\b'");
  // With no options set the writer uses a double-quoted string, where the backslash must be
  // escaped, so two are written.
  EXPECT_EQ(render(config, FormatOptions{}), "bind_address = \"a\\\\b\"");
}

// The record is the common source for all three formats, so key names and enum words such as
// "fake-ip" must match those of the TOML form.
TEST(ConfigTomlTest, JsonRenderingCarriesTheSameValues) {
  auto config = parse(kUiSample);
  ASSERT_TRUE(config);
  auto text = convert(*config, ConversionFormat::json, FormatOptions::defaults);
  ASSERT_TRUE(text);
  const auto json = nlohmann::json::parse(*text);
  EXPECT_EQ(json["port"], 6789);
  EXPECT_EQ(json["dns"]["enhanced_mode"], "fake-ip");
  EXPECT_EQ(json["proxies"][1]["udp_port"], 70000);
  // contains is used for the absent key because json is const, and operator[] on a const object
  // requires the key to exist.
  EXPECT_FALSE(json.contains("ipv6_first"));
  auto yaml = convert(*config, ConversionFormat::yaml, FormatOptions::defaults);
  ASSERT_TRUE(yaml);
  EXPECT_NE(yaml->find("udp_port: 70000"), std::string::npos) << *yaml;
}

TEST(ConfigTomlTest, UnsignedAboveTheLargestTomlIntegerFailsTheEncoding) {
  // This is 2^63, one more than the largest signed 64-bit integer, which is the limit for a TOML
  // integer. It fits the unsigned field, so the writer must check it; a plain cast would turn it
  // into a negative number.
  const std::uint64_t tooLarge = 9223372036854775808u;
  struct Case {
    TarvonicConfig config;
    std::string key;
  };
  // The second case sets maxFileSize to a harmless 1, so the path in the error must point at
  // max_files and not merely at the section.
  const std::vector<Case> cases{
      {TarvonicConfig{.nofile = tooLarge}, "nofile"},
      {TarvonicConfig{.tracing = Trace{.maxFileSize = 1, .maxFiles = tooLarge}},
       "tracing.max_files"},
  };
  for (const auto& c : cases) {
    auto text = convert(c.config, ConversionFormat::toml, FormatOptions::defaults);
    ASSERT_FALSE(text) << c.key;
    // The error can hold one of several types, and get yields null when it holds another. The null
    // check must come before the fields are read.
    const auto* error = text.error().get<EncodingError>();
    ASSERT_NE(error, nullptr) << text.error().description();
    EXPECT_EQ(error->codingPath, c.key);
    EXPECT_NE(text.error().description().find(c.key), std::string::npos);
  }
}

// One decoding case: the text, and either the failing key with its kind, or a check of the value.
struct DecodeCase {
  std::string name;
  std::string text;
  // Decides how the loop treats the case: empty means the text must be accepted and check is run,
  // a value means it must be refused with that kind.
  std::optional<DecodingError::Kind> kind;
  // Keys joined by dots, with list positions counted from zero in brackets, as in
  // "proxies[1].quic". Left empty for accepted texts.
  std::string path;
  // Called for accepted texts alone; it is null in refused cases.
  std::function<bool(const TarvonicConfig&)> check;
};

using Kind = DecodingError::Kind;

// Leaves kind empty, which is what marks the case as accepted, so a check function has to be
// supplied.
DecodeCase accepts(std::string name, std::string text,
                   std::function<bool(const TarvonicConfig&)> check) {
  return {std::move(name), std::move(text), std::nullopt, "", std::move(check)};
}

// Needs the full path of the failing key, because the loop compares it exactly and also looks for
// it in the message.
DecodeCase refuses(std::string name, std::string text, Kind kind, std::string path) {
  return {std::move(name), std::move(text), kind, std::move(path), nullptr};
}

TEST(ConfigTomlTest, DecodingCases) {
  // The expected kinds follow a pattern. A plain number, boolean or string field given another
  // type reports keyNotFound, as a missing key does. Enum words, lists, list elements and sections
  // given another type report typeMismatch. A value of the right type that is out of range or not
  // allowed reports dataCorrupted.
  const std::vector<DecodeCase> cases{
      // keep_alive in the core's table, and the float of files written before it.
      accepts("keep_alive as the core's table", "keep_alive = { secs = 30, nanos = 5 }",
              [](const auto& c) {
                // The table form is strict: both secs and nanos must be there and no other key may
                // be, unlike other sections, where unknown keys are ignored.
                return c.keepAlive == Duration{30, 5};
              }),
      accepts("keep_alive nanos carried", "[keep_alive]\nsecs = 1\nnanos = 2500000000",
              [](const auto& c) {
                // Whole seconds inside nanos are carried over: 2500000000 is 2 seconds and
                // 500000000 nanoseconds, and 2 added to secs = 1 gives 3. The input still fits in
                // 32 unsigned bits; 4294967296 is refused further down.
                return c.keepAlive == Duration{3, 500'000'000};
              }),
      accepts("keep_alive as a float", "keep_alive = 30.0",
              [](const auto& c) {
                // The decimal point matters: 30.0 is accepted, while the integer 30 is refused
                // below.
                return c.keepAlive == Duration{30, 0};
              }),
      accepts("keep_alive as a fraction", "keep_alive = 0.25",
              [](const auto& c) {
                // 0.25 seconds times 1000000000 gives 250000000 nanoseconds. A quarter is exact in
                // binary, so no rounding enters the comparison.
                return c.keepAlive == Duration{0, 250'000'000};
              }),
      refuses("keep_alive as an integer", "keep_alive = 30", Kind::keyNotFound, "keep_alive"),
      refuses("keep_alive negative", "keep_alive = -1.0", Kind::dataCorrupted, "keep_alive"),
      refuses("keep_alive infinite", "keep_alive = inf", Kind::dataCorrupted, "keep_alive"),
      refuses("keep_alive without nanos", "keep_alive = { secs = 30 }", Kind::keyNotFound,
              "keep_alive.nanos"),
      refuses("keep_alive with another key", "keep_alive = { secs = 1, nanos = 0, ms = 2 }",
              Kind::dataCorrupted, "keep_alive.ms"),
      refuses("keep_alive nanos past 32 bits", "keep_alive = { secs = 1, nanos = 4294967296 }",
              Kind::dataCorrupted, "keep_alive.nanos"),
      refuses("proxy enhanced mode", "[dns]\nenhanced_mode = \"proxy\"", Kind::dataCorrupted,
              "dns.enhanced_mode"),
      accepts("log level", "log_level = \"info\"",
              [](const auto& c) { return c.logLevel == LogLevel::info; }),
      refuses("log level in capitals", "log_level = \"INFO\"", Kind::dataCorrupted, "log_level"),
      refuses("log level not a string", "log_level = 1", Kind::typeMismatch, "log_level"),
      accepts("fake-ip", "[dns]\nenhanced_mode = \"fake-ip\"",
              [](const auto& c) { return c.dns->enhancedMode == DNS::EnhancedMode::fakeIP; }),
      refuses("fake_ip", "[dns]\nenhanced_mode = \"fake_ip\"", Kind::dataCorrupted,
              "dns.enhanced_mode"),
      refuses("port as a string", "port = \"7890\"", Kind::keyNotFound, "port"),
      // Written first in the text, but "port" comes first in the record's order.
      refuses("port and log level both bad", "log_level = \"INFO\"\nport = \"7890\"",
              Kind::keyNotFound, "port"),
      refuses("tun as a boolean", "tun = true", Kind::typeMismatch, "tun"),
      accepts("tun inline", "tun = { enable = true }",
              [](const auto& c) { return c.tun == Tun{.enable = true}; }),
      refuses("a string among proxies", "proxies = [{ name = \"a\" }, \"b\"]", Kind::typeMismatch,
              "proxies[1]"),
      refuses("proxies not an array", "proxies = { name = \"a\" }", Kind::typeMismatch, "proxies"),
      refuses("a bad key in a proxy entry", "[[proxies]]\nname = \"a\"\n[[proxies]]\nquic = 1",
              Kind::keyNotFound, "proxies[1].quic"),
      refuses("a number among rules", "rules = [\"MATCH,a\", 1]", Kind::typeMismatch, "rules[1]"),
      refuses("rules not an array", "rules = \"MATCH,a\"", Kind::typeMismatch, "rules"),
      accepts("empty rules", "rules = []",
              [](const auto& c) { return c.rules == std::vector<std::string>{}; }),
      accepts("lower-case interface is unknown", "[interface]\nPrivateKey = \"k\"",
              [](const auto& c) { return c == TarvonicConfig{}; }),
      accepts("Interface", "[Interface]\nPrivateKey = \"k\"",
              [](const auto& c) { return c.interface->privateKey == "k"; }),
      refuses("date-time as client version", "client_version = 1979-05-27T07:32:00Z",
              Kind::keyNotFound, "client_version"),
      accepts("date-time under an unknown key", "released = 1979-05-27T07:32:00Z",
              [](const auto& c) { return c == TarvonicConfig{}; }),
      accepts("unknown keys everywhere", "x = 1\n[dns]\ny = 2\n[[proxies]]\nz = 3",
              [](const auto& c) { return c.dns == DNS{} && c.proxies->size() == 1; }),
      // Each integer width at and past its bounds.
      accepts("u16 bounds", "port = 0\nsocks_port = 65535",
              [](const auto& c) { return c.port == 0 && c.socksPort == 65535; }),
      refuses("u16 below", "port = -1", Kind::dataCorrupted, "port"),
      refuses("u16 above", "tproxy_port = 65536", Kind::dataCorrupted, "tproxy_port"),
      refuses("u16 in Peer", "[Peer]\nPersistentKeepalive = 65536", Kind::dataCorrupted,
              "Peer.PersistentKeepalive"),
      refuses("u16 list element", "[[proxies]]\nbackup_ports = [443, 65536]", Kind::dataCorrupted,
              "proxies[0].backup_ports[1]"),
      refuses("u16 list element of another kind", "[[proxies]]\nbackup_ports = [443, \"80\"]",
              Kind::typeMismatch, "proxies[0].backup_ports[1]"),
      accepts("i32 bounds", "tun_fd = -2147483648",
              [](const auto& c) { return c.tunFd == std::numeric_limits<std::int32_t>::min(); }),
      accepts("i32 upper bound", "tun_fd = 2147483647",
              [](const auto& c) { return c.tunFd == std::numeric_limits<std::int32_t>::max(); }),
      refuses("i32 below", "tun_fd = -2147483649", Kind::dataCorrupted, "tun_fd"),
      refuses("i32 above", "tun_fd = 2147483648", Kind::dataCorrupted, "tun_fd"),
      accepts("u32 bounds", "inbound_send_buffer = 0\n[[proxies]]\nudp_port = 4294967295",
              [](const auto& c) {
                // udp_port takes the full unsigned 32-bit range, up to 4294967295; the next
                // integer, 4294967296, is refused below.
                return c.inboundSendBuffer == 0u && (*c.proxies)[0].udpPort == 4294967295u;
              }),
      refuses("u32 below", "outbound_recv_buffer = -1", Kind::dataCorrupted,
              "outbound_recv_buffer"),
      refuses("u32 above", "[[proxies]]\nudp_port = 4294967296", Kind::dataCorrupted,
              "proxies[0].udp_port"),
      accepts("u64 bounds", "nofile = 9223372036854775807\n[tracing]\nmax_files = 0",
              [](const auto& c) {
                // The upper bound for a 64-bit field is that of the signed TOML integer, not of
                // the unsigned field, so the largest value readable is 9223372036854775807.
                return c.nofile == 9223372036854775807u && c.tracing->maxFiles == 0u;
              }),
      refuses("u64 below", "[tracing]\nmax_file_size = -1", Kind::dataCorrupted,
              "tracing.max_file_size"),
      refuses("a float for an integer", "nofile = 1.0", Kind::keyNotFound, "nofile"),
      // A trojanx route name the core can never send; an empty one is the client's own.
      refuses("trojanx route name the core cannot send",
              "[[proxies]]\nname = \"a\"\nprotocol = \"trojanx\"\n[[proxies]]\nname = \"b\"\n"
              "protocol = \"trojanx\"\nrouter_name = \"edge-sg\"",
              Kind::dataCorrupted, "proxies[1].router_name"),
      accepts("trojanx route names the core sends",
              "[[proxies]]\nprotocol = \"trojanx\"\nrouter_name = \"line-de\"\n[[proxies]]\n"
              "protocol = \"trojanx\"\nrouter_name = \"\"\n[[proxies]]\nrouter_name = \"edge\"",
              [](const auto& c) { return c.proxies->size() == 3; }),
  };
  // The ASSERT checks leave the test at the first case they fail, so later cases are then not run.
  // The EXPECT checks report a mismatch and let the loop go on.
  for (const auto& c : cases) {
    auto config = parse(c.text);
    if (!c.kind) {
      ASSERT_TRUE(config) << c.name << ": " << config.error().description();
      EXPECT_TRUE(c.check(*config)) << c.name;
      // Accepted cases end here, as config holds no error to look at.
      continue;
    }
    ASSERT_FALSE(config) << c.name;
    // A refusal must come from decoding. A syntax error in a case's text would give null here, so
    // each refused text has to be valid TOML.
    const auto* error = config.error().get<DecodingError>();
    ASSERT_NE(error, nullptr) << c.name << ": " << config.error().description();
    EXPECT_EQ(error->kind, *c.kind) << c.name << ": " << error->description();
    EXPECT_EQ(error->codingPath, c.path) << c.name;
    EXPECT_NE(error->description().find(c.path), std::string::npos) << c.name;
  }
  // The route name rule applies when protocol is trojanx: "edge" begins with neither "smart" nor
  // "line", so it is refused, although the table above accepts the same name in an entry without a
  // protocol. The message gives both the list position and the proxy's name.
  const auto unsendable =
      parse("[[proxies]]\nname = \"hk-01\"\nprotocol = \"trojanx\"\nrouter_name = \"edge\"");
  ASSERT_FALSE(unsendable);
  EXPECT_EQ(unsendable.error().description(),
            "invalid value for key \"proxies[0].router_name\": expected a name beginning with "
            "\"smart\" or \"line\" for proxy \"hk-01\", found \"edge\"");
}

TEST(ConfigTomlTest, ErrorsNameTheExpectedTypeAndRange) {
  // The message names the wanted type and quotes the value found, though the kind behind it is
  // keyNotFound. The full sentence is compared, so a change of wording has to be made here too.
  auto port = parse("port = \"7890\"");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().description(),
            "key \"port\": no value of type unsigned 16-bit integer (found the string \"7890\")");
  // One more than the signed 32-bit maximum. The type is right, so the message states the allowed
  // range and not just the type.
  auto range = parse("tun_fd = 2147483648");
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().description(),
            "invalid value for key \"tun_fd\": expected signed 32-bit integer from -2147483648 "
            "to 2147483647, found the integer 2147483648");
}

TEST(ConfigTomlTest, SyntaxErrorsCarryTheirPosition) {
  // The string opened on the second line is cut off by the line break, which a single-line TOML
  // string may not contain.
  auto config = parse("port = 1\nname = \"open\n");
  ASSERT_FALSE(config);
  const auto* error = config.error().get<TomlSyntaxError>();
  ASSERT_NE(error, nullptr) << config.error().description();
  // Lines count from 1. The column is checked loosely: it must lie past the start of the line, but
  // the exact spot is left to the TOML parser.
  EXPECT_EQ(error->begin.line, 2u);
  EXPECT_GT(error->begin.column, 1u);
  EXPECT_NE(config.error().description().find("line 2"), std::string::npos)
      << config.error().description();

  // TOML forbids defining a key twice, so this fails while the text itself is being parsed and
  // gives a syntax error, not a DecodingError, even though both values are valid ports.
  auto twice = parse("port = 1\nport = 2\n");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().get<TomlSyntaxError>(), nullptr);
}
}  // namespace
}  // namespace zyvra::tarvonic_config
