#include "TarvonicConfigTOML/config_toml.hpp"

#include <gtest/gtest.h>

#include <iostream>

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
router_name = "edge-hk"
udp = true

[[proxies]]
name = "backup"
protocol = "trojanx"
server = "relay-2.example.net"
port = 8443
udp_port = 70000
backup_ports = [8443, 443, 443]
)";

TEST(ConfigTomlTest, Smoke) {
  auto config = parse(kUiSample);
  ASSERT_TRUE(config) << config.error().description();
  auto text = convert(*config, ConversionFormat::toml, FormatOptions::defaults);
  ASSERT_TRUE(text) << text.error().description();
  std::cout << *text << "|END\n";
}

}  // namespace
}  // namespace zyvra::tarvonic_config
