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

constexpr std::string_view kKey = "k7Rw2pQx9Lm4Tz6B";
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

std::string hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

tarvonic::common::ProcessResult run(const std::vector<std::string>& argv) {
  auto run = tarvonic::common::run_process(argv, kPeerTimeout);
  if (!run) {
    ADD_FAILURE() << argv[0] << ": " << run.error().text();
    return {};
  }
  EXPECT_FALSE(run->timed_out) << argv[0];
  return *run;
}

tarvonic::common::ProcessResult check(const std::filesystem::path& file) {
  return run({std::string(TARVONIC_BIN_DIR) + "/tarvonic", "check", "-c", file.string(), "-k",
              std::string(kKey)});
}

class ConfigPeerTest : public testing::TempFolderTest {
 protected:
  // The file as the application prepares it: parsed, the interface set, the descriptor cleared,
  // written and encrypted with the IV the core knows.
  std::string prepare(const std::filesystem::path& path, std::string_view iv,
                      std::optional<DNS::EnhancedMode> mode = std::nullopt) {
    auto config = parse(kUiText);
    EXPECT_TRUE(config) << config.error().description();
    config->interfaceName = "lo";
    config->tunFd.reset();
    if (mode) config->dns->enhancedMode = *mode;
    EXPECT_TRUE(write(*config, ConversionFormat::toml, FormatOptions::defaults, path, true,
                      TextEncoding::utf8));
    const std::string plain = content(path);
    auto sealed = encryptConfig(path, kKey, iv);
    EXPECT_TRUE(sealed) << sealed.error().description();
    return plain;
  }
};

TEST_F(ConfigPeerTest, OpensslDecryptsOurFileToThePlainRender) {
  const auto path = file("tarvonic.toml");
  const std::string plain = prepare(path, kCoreIv);
  ASSERT_FALSE(plain.empty());
  const auto out = file("openssl.toml");
  auto decrypted = run({"openssl", "enc", "-d", "-aes-128-cbc", "-A", "-base64", "-K", hex(kKey),
                        "-iv", hex(kCoreIv), "-in", path.string(), "-out", out.string()});
  ASSERT_EQ(decrypted.exit_status, 0) << decrypted.output;
  EXPECT_EQ(content(out), plain);

  // And the other way: openssl encrypts the plain render to our very bytes.
  const auto theirs = file("theirs.toml");
  auto encrypted = run({"openssl", "enc", "-e", "-aes-128-cbc", "-A", "-base64", "-K", hex(kKey),
                        "-iv", hex(kCoreIv), "-in", out.string(), "-out", theirs.string()});
  ASSERT_EQ(encrypted.exit_status, 0) << encrypted.output;
  EXPECT_EQ(content(theirs), content(path));
  EXPECT_EQ(decryptConfig(theirs, kKey, kCoreIv), plain);
}

TEST_F(ConfigPeerTest, CoreLoadsOurEncryptedFile) {
  const auto path = file("tarvonic.toml");
  prepare(path, kCoreIv);
  auto loaded = check(path);
  EXPECT_EQ(loaded.exit_status, 0) << loaded.output;
  EXPECT_EQ(loaded.output, "configuration ok\n");

  // The file does not carry the IV: any other one makes it unreadable for the core.
  const auto other = file("other-iv.toml");
  prepare(other, "0000000000000000");
  EXPECT_EQ(check(other).exit_status, 78);
}

TEST_F(ConfigPeerTest, CoreRefusesTheProxyEnhancedMode) {
  const auto path = file("tarvonic.toml");
  prepare(path, kCoreIv, DNS::EnhancedMode::proxy);
  auto refused = check(path);
  EXPECT_EQ(refused.exit_status, 78);
  EXPECT_EQ(refused.output.rfind("dns enhanced mode deserialisation error :", 0), 0u)
      << refused.output;
}

}  // namespace
}  // namespace zyvra::tarvonic_config
