// Our files read by their real readers: the core's own `tarvonic check`, and `openssl enc`.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "TarvonicConfigCrypto/config_crypto.hpp"
#include "TarvonicConfigTOML/config_toml.hpp"
#include "common/process.hpp"
#include "test_support.hpp"

namespace zyvra::tarvonic_config {
namespace {

// Sixteen characters give the 128 bits that aes-128-cbc takes as its key. The core receives them
// as text after -k, while openssl receives them through hex().
constexpr std::string_view kKey = "k7Rw2pQx9Lm4Tz6B";
// check() passes no IV to the core, so a file meant for it has to be sealed with this value, which
// the build supplies as a macro. CBC needs exactly 16 bytes here, one AES block.
constexpr std::string_view kCoreIv = TARVONIC_CONFIG_AES_IV;
constexpr auto kPeerTimeout = std::chrono::seconds(20);

// As the UI library builds it, with keys the core would not know.
constexpr std::string_view kUiText = R"(port = 6789
socks_port = 7891
ipv6 = false
ipv6_first = true
tun_fd = 12
log_level = "info"
client_version = "2.4.1"
rules = ["DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,smart"]

[tun]
enable = true
dns_hijack = []
auto_route = true
auto_detect_interface = false

[profile]
store_fake_ip = false

[dns]
enable = true
listen = "[::]:53"
ipv6 = false
enhanced_mode = "fake-ip"
fake_ip_range = "198.18.0.0/16"
nameserver = ["223.5.5.5"]
default_nameserver = ["223.5.5.5"]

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
)";

// Two lower-case digits per byte, the form openssl expects after -K and -iv: "k7" becomes "6b37",
// and a 16-byte key becomes 32 digits.
std::string hex(std::string_view bytes) {
  std::string out;
  // Reading the bytes as unsigned char keeps values from 0x80 up at two digits. Where plain char
  // is signed, they would be formatted as negative numbers.
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Runs a program until it ends or the timeout passes. Neither a failed launch nor a timeout stops
// the calling test: the first is recorded as a failure and yields a default result, the second is
// recorded and its result returned as it stands. Callers therefore still make their own checks of
// exit status and output.
tarvonic::common::ProcessResult run(const std::vector<std::string>& argv) {
  auto run = tarvonic::common::run_process(argv, kPeerTimeout);
  if (!run) {
    ADD_FAILURE() << argv[0] << ": " << run.error().text();
    return {};
  }
  EXPECT_FALSE(run->timed_out) << argv[0];
  return *run;
}

// The core gets the key but no IV, so this also tests that the file was sealed with the IV the
// core has built in. The command needs a sealed file; a plain one goes through checkPlain.
tarvonic::common::ProcessResult check(const std::filesystem::path& file) {
  return run({std::string(TARVONIC_BIN_DIR) + "/tarvonic", "check", "-c", file.string(), "-k",
              std::string(kKey)});
}

// A plain file, read as the core reads one sent without a key.
tarvonic::common::ProcessResult checkPlain(const std::filesystem::path& file) {
  return run({std::string(TARVONIC_BIN_DIR) + "/tarvonic", "check", "-c", file.string()});
}

// prepare serves the tests that start from kUiText unchanged. Tests that alter the text or build a
// record by hand call write and encryptConfig themselves.
class ConfigPeerTest : public testing::TempFolderTest {
 protected:
  // The file as the application prepares it: parsed, the interface set, the descriptor cleared,
  // written and encrypted with the IV the core knows.
  std::string prepare(const std::filesystem::path& path, std::string_view iv) {
    // Keys the record does not know, such as ipv6_first, are dropped here, so the file written
    // below is a fresh render of the record and not a copy of kUiText.
    auto config = parse(kUiText);
    EXPECT_TRUE(config) << config.error().description();
    config->interfaceName = "lo";
    // An unset field writes no key at all, whereas a zero would come out as tun_fd = 0.
    config->tunFd.reset();
    EXPECT_TRUE(write(*config, ConversionFormat::toml, FormatOptions::defaults, path, true,
                      TextEncoding::utf8));
    // The plain text has to be read before the next step, because encryptConfig replaces the file
    // at the same path with its sealed form.
    const std::string plain = content(path);
    auto sealed = encryptConfig(path, kKey, iv);
    EXPECT_TRUE(sealed) << sealed.error().description();
    return plain;
  }
};

// -K and -iv hand openssl the raw key and IV, so no password derivation and no salt header come
// into play. -A with -base64 means the whole ciphertext is one base64 line without breaks, which
// is the layout encryptConfig has to produce.
TEST_F(ConfigPeerTest, OpensslDecryptsOurFileToThePlainRender) {
  const auto path = file("tarvonic.toml");
  const std::string plain = prepare(path, kCoreIv);
  // Without this check, a render that came out empty could pass the comparison below as empty
  // against empty.
  ASSERT_FALSE(plain.empty());
  const auto out = file("openssl.toml");
  auto decrypted = run({"openssl", "enc", "-d", "-aes-128-cbc", "-A", "-base64", "-K", hex(kKey),
                        "-iv", hex(kCoreIv), "-in", path.string(), "-out", out.string()});
  // Stops the test here, as the comparison that follows needs the file openssl writes on success.
  ASSERT_EQ(decrypted.exit_status, 0) << decrypted.output;
  EXPECT_EQ(content(out), plain);

  // And the other way: openssl encrypts the plain render to our very bytes.
  const auto theirs = file("theirs.toml");
  auto encrypted = run({"openssl", "enc", "-e", "-aes-128-cbc", "-A", "-base64", "-K", hex(kKey),
                        "-iv", hex(kCoreIv), "-in", out.string(), "-out", theirs.string()});
  ASSERT_EQ(encrypted.exit_status, 0) << encrypted.output;
  // Equal bytes are a stronger demand than equal plain text: padding, base64 alphabet and the
  // absence of a closing newline must all agree. CBC with a fixed key and IV is deterministic, so
  // the comparison is stable.
  EXPECT_EQ(content(theirs), content(path));
  EXPECT_EQ(decryptConfig(theirs, kKey, kCoreIv), plain);
}

TEST_F(ConfigPeerTest, CoreLoadsOurEncryptedFile) {
  const auto path = file("tarvonic.toml");
  prepare(path, kCoreIv);
  auto loaded = check(path);
  EXPECT_EQ(loaded.exit_status, 0) << loaded.output;
  // The whole output is compared, so a file that loads but draws an extra warning fails too.
  EXPECT_EQ(loaded.output, "configuration ok\n");

  // The file does not carry the IV: any other one makes it unreadable for the core.
  const auto other = file("other-iv.toml");
  // This IV also has 16 characters, so sealing succeeds and the failure appears on reading. In CBC
  // the IV affects just the first 16-byte block, here "client_version =", so a garbled opening key
  // is enough for the core to refuse the file.
  prepare(other, "0000000000000000");
  EXPECT_EQ(check(other).exit_status, 78);
}

// Every field of the record set, written by our writer and loaded by the core: the values are
// ones the core accepts, so any refusal is a form the two ends disagree on.
TarvonicConfig everyField() {
  // Designated initialisers must follow the order in which the fields are declared, so a new field
  // goes in at its declared place. Values of false are written like others because they are set.
  // The proxy speaks trojanx, so its routerName has to begin with "smart" or "line" or our own
  // reader would refuse it. Unlike prepare, this record keeps its tunFd.
  return TarvonicConfig{
      .port = 6789,
      .socksPort = 7891,
      .tproxyPort = 7892,
      .bindAddress = "127.0.0.1",
      .allowLan = false,
      .tunFd = 12,
      .tun = Tun{.enable = true,
                 .dnsHijack = std::vector<std::string>{"198.18.0.2:53"},
                 .autoRoute = true,
                 .autoDetectInterface = false},
      .ipv6 = false,
      .interfaceName = "lo",
      .logLevel = LogLevel::warn,
      .inboundSendBuffer = 65536,
      .inboundRecvBuffer = 65536,
      .outboundSendBuffer = 65536,
      .outboundRecvBuffer = 65536,
      .vpnProtectPath = "/run/protect",
      .clientVersion = "2.4.1",
      .profile = Profile{.storeFakeIp = true},
      .dns = DNS{.enable = true,
                 .listen = "127.0.0.1:5353",
                 .ipv6 = false,
                 .nameserver = std::vector<std::string>{"223.5.5.5"},
                 .defaultNameserver = std::vector<std::string>{"223.5.5.5"},
                 .enhancedMode = DNS::EnhancedMode::fakeIP,
                 .fakeIpRange = "198.18.0.0/16",
                 .proxyServer = "smart"},
      .tracing = Trace{.logPath = "/tmp/core.log", .maxFileSize = 1048576, .maxFiles = 3},
      .rules = std::vector<std::string>{"DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,smart"},
      .proxies = std::vector<Proxy>{Proxy{.name = "smart",
                                          .protocol = "trojanx",
                                          .server = "relay-1.example.net",
                                          .sni = "relay-1.example.net",
                                          .port = 443,
                                          .password = "token-abc",
                                          .quic = false,
                                          .quicMaxStreamInConn = 64,
                                          .amux = true,
                                          .amuxMaxAccepts = 16,
                                          .amuxConcurrency = 4,
                                          .smux = false,
                                          .smuxConcurrency = 8,
                                          .smuxSessionLifetime = 600,
                                          .alpn = std::vector<std::string>{"h2"},
                                          .skipCertVerify = false,
                                          .sourceName = "HK01",
                                          .routerName = "smart-hk",
                                          .enableSession = true,
                                          .udpPort = 443,
                                          .interfaceName = "lo",
                                          .outbound = "direct",
                                          .backupPorts = std::vector<std::uint16_t>{8443}}},
      .interface = WireGuardInterface{.privateKey = "cHJpdmF0ZQ==",
                                      .address = "10.8.0.2/32",
                                      .localTunAddress = "10.8.0.3"},
      .peer = WireGuardPeer{.publicKey = "cHVibGlj",
                            .endpoint = "203.0.113.9:51820",
                            .allowedIPs = "0.0.0.0/0",
                            .persistentKeepalive = 25,
                            .presharedKey = "cHNr"},
      .noDelay = true,
      .fastOpen = false,
      .keepAlive = Duration{.secs = 30, .nanos = 500'000'000},
      .nofile = 4096,
      .tunnelIpv4Address = "198.18.0.1",
      .tunnelIpv6Address = "fd00::1",
      .ipv6Switch = false,
  };
}

TEST_F(ConfigPeerTest, CoreLoadsEveryFieldAsWeWriteIt) {
  const auto config = everyField();
  const auto path = file("tarvonic.toml");
  ASSERT_TRUE(write(config, ConversionFormat::toml, FormatOptions::defaults, path, true,
                    TextEncoding::utf8));
  ASSERT_TRUE(encryptConfig(path, kKey, kCoreIv));
  auto loaded = check(path);
  EXPECT_EQ(loaded.exit_status, 0) << loaded.output;
  // As above, the exact output is required, so an exit status of 0 alone does not pass.
  EXPECT_EQ(loaded.output, "configuration ok\n");
  // And our reader takes back what it wrote.
  auto back = parse(decryptConfig(path, kKey, kCoreIv).value_or(""));
  // A failed decryption became an empty text, which parses into a record with nothing set. This
  // line would then pass, and the comparison below is what fails.
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(*back, config);
}

TEST_F(ConfigPeerTest, AFloatKeepAliveIsWrittenBackInTheCoresForm) {
  std::string text(kUiText);
  // The key has to go in at the very top. Appended at the end it would belong to the last table,
  // the [[proxies]] entry, and not to the root.
  text.insert(0, "keep_alive = 30.0\n");
  const auto plain = file("plain.toml");
  put(plain, text);
  // The core refuses the float form on its own...
  auto refused = checkPlain(plain);
  EXPECT_EQ(refused.exit_status, 78);
  EXPECT_NE(refused.output.find("expected struct Duration"), std::string::npos) << refused.output;
  // ...and loads it once our reader and writer have passed it through.
  auto config = parse(text);
  ASSERT_TRUE(config) << config.error().description();
  // The float 30.0 becomes 30 whole seconds with nanos left at 0, and the writer puts that out as
  // a [keep_alive] table with both keys, the struct form the core asks for.
  EXPECT_EQ(config->keepAlive, (Duration{.secs = 30}));
  const auto path = file("tarvonic.toml");
  ASSERT_TRUE(write(*config, ConversionFormat::toml, FormatOptions::defaults, path, true,
                    TextEncoding::utf8));
  ASSERT_TRUE(encryptConfig(path, kKey, kCoreIv));
  auto loaded = check(path);
  EXPECT_EQ(loaded.exit_status, 0) << loaded.output;
}

TEST_F(ConfigPeerTest, BothEndsRefuseTheProxyEnhancedModeInTheSameWords) {
  std::string text(kUiText);
  // The 25 characters replaced are the whole of enhanced_mode = "fake-ip": 16 up to the opening
  // quote and 9 for the quoted value. Two spaces pad the new text to the same length.
  text.replace(text.find("enhanced_mode = \"fake-ip\""), 25, "enhanced_mode = \"proxy\"  ");
  auto ours = parse(text);
  ASSERT_FALSE(ours);
  const auto plain = file("plain.toml");
  put(plain, text);
  auto theirs = checkPlain(plain);
  EXPECT_EQ(theirs.exit_status, 78);
  // The core's own wording, matched character for character, including the unusual spacing around
  // the colon. If the core changes its message, this text and our reader's message have to change
  // together.
  constexpr std::string_view kCoreText =
      "dns enhanced mode deserialisation error :provided string was not `normal` or `fake-ip`";
  // rfind with position 0 can match at the very start and nowhere else, so the core's output must
  // begin with the text. Our message may have words before it, hence the plain find below.
  EXPECT_EQ(theirs.output.rfind(kCoreText, 0), 0u) << theirs.output;
  EXPECT_NE(ours.error().description().find(kCoreText), std::string::npos)
      << ours.error().description();
}

}  // namespace
}  // namespace zyvra::tarvonic_config
