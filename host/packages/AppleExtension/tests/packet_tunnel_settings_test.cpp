/*
 * Checks how name servers, address records and proxy records turn into the settings of a packet
 * tunnel. A server list is first classified as plain, HTTPS or TLS, which also fixes the text of
 * its servers; the settings constructor then builds the DNS part from that protocol and the other
 * parts from their own records. A part without a record stays unset, and the tests read the
 * finished fields directly.
 */
#include "AppleExtension/packet_tunnel_settings.hpp"

#include <gtest/gtest.h>

namespace zyvra::apple_extension {
namespace {

using Settings = PacketTunnelNetworkSettings;
using DNSConfig = Settings::DNSConfig;
using List = std::vector<std::string>;

TEST(PacketTunnelSettings, ClassifiesNameServers) {
  struct Case {
    List input;
    DNSProtocol protocol;
    List servers;
  };
  const Case cases[] = {
      {{}, DNSProtocol::plain, {}},
      {{"1.1.1.1", "8.8.8.8"}, DNSProtocol::plain, {"1.1.1.1", "8.8.8.8"}},
      {{"1.1.1.1", "https://dns.google/dns-query"},
       DNSProtocol::https,
       {"1.1.1.1", "https://dns.google/dns-query"}},
      {{"tls://a", "https://b"}, DNSProtocol::https, {"tls://a", "https://b"}},
      {{"tls://dns.quad9.net", "x.tls://y tls://z", "9.9.9.9"},
       DNSProtocol::tls,
       {"dns.quad9.net", "x.y tls://z", "9.9.9.9"}},
      {{"HTTPS://upper", "TLS://upper"}, DNSProtocol::plain, {"HTTPS://upper", "TLS://upper"}},
  };
  for (const auto& c : cases) {
    const auto config = DNSConfig::fromNameservers(c.input, List{"corp"});
    EXPECT_EQ(config.protocol, c.protocol) << testing::PrintToString(c.input);
    EXPECT_EQ(config.servers, c.servers);
    // The match domains pass through unchanged whatever protocol was found.
    EXPECT_EQ(config.matchDomains, List{"corp"});
  }
}

TEST(PacketTunnelSettings, ProtocolRawValuesMatchExactly) {
  EXPECT_EQ(dnsProtocolFromRawValue("tls"), DNSProtocol::tls);
  EXPECT_EQ(dnsProtocolFromRawValue("TLS"), std::nullopt);
  EXPECT_EQ(dnsProtocolFromRawValue("Plain"), std::nullopt);
  // Each protocol must survive the trip to its raw text and back, or a stored value would not load
  // again.
  for (auto p : {DNSProtocol::plain, DNSProtocol::https, DNSProtocol::tls}) {
    EXPECT_EQ(dnsProtocolFromRawValue(rawValue(p)), p);
  }
  EXPECT_EQ(DNSConfig::fallback, DNSProtocol::plain);
}

TEST(PacketTunnelSettings, BuildsEachPartFromItsRecord) {
  // The routes are split on purpose: IPv4 gets only included routes and IPv6 only excluded ones,
  // so swapped lists would show.
  Settings::Ipv4Config v4{{"198.18.0.1"}, {"255.255.0.0"}, Settings::defaultIpv4Routes(), {}};
  Settings::Ipv6Config v6{{"fd00::1"}, {64}, {}, Settings::defaultIpv6Routes()};
  const Settings settings("10.0.0.1", v4, v6, DNSConfig(DNSProtocol::plain, {"6.6.6.6"}, List{"a"}),
                          std::nullopt, 1500);
  EXPECT_EQ(settings.tunnelRemoteAddress, "10.0.0.1");
  EXPECT_EQ(settings.mtu, 1500u);
  ASSERT_TRUE(settings.ipv4Settings);
  EXPECT_EQ(settings.ipv4Settings->includedRoutes, (std::vector{IPv4Route{"0.0.0.0", "0.0.0.0"}}));
  // An empty route list in the record leaves the field unset instead of setting an empty list.
  EXPECT_FALSE(settings.ipv4Settings->excludedRoutes);
  ASSERT_TRUE(settings.ipv6Settings);
  EXPECT_EQ(settings.ipv6Settings->networkPrefixLengths, std::vector<std::uint64_t>{64});
  EXPECT_EQ(settings.ipv6Settings->excludedRoutes, (std::vector{IPv6Route{"::", 0}}));
  EXPECT_EQ(settings.dnsSettings, AnyDNSSettings(DNSSettings{{"6.6.6.6"}, List{"a"}}));
  EXPECT_FALSE(settings.proxySettings);

  // Each {} here is an absent record, so only the remote address and the MTU are set.
  const Settings bare("10.0.0.1", {}, {}, {}, {}, 9000);
  EXPECT_EQ(bare.tunnelRemoteAddress, "10.0.0.1");
  EXPECT_EQ(bare.mtu, 9000u);
  EXPECT_FALSE(bare.ipv4Settings || bare.ipv6Settings || bare.dnsSettings || bare.proxySettings);
}

TEST(PacketTunnelSettings, EncryptedDnsTakesOneServer) {
  struct Case {
    DNSConfig config;
    AnyDNSSettings expected;
  };
  // Encrypted DNS without a usable server still gives settings of its own kind, with the server
  // unset. TLS takes the first entry after its prefix was cut, and the match domain "ignored" has
  // no place in the expected result.
  const Case cases[] = {
      // A bare address is no server URL: the first absolute URL with a host is taken.
      {DNSConfig::fromNameservers({"1.1.1.1", "https://dns.google/dns-query"}),
       DNSOverHTTPSSettings{"https://dns.google/dns-query"}},
      {DNSConfig(DNSProtocol::https, {"1.1.1.1"}), DNSOverHTTPSSettings{std::nullopt}},
      {DNSConfig::fromNameservers({"tls://dns.quad9.net", "tls://b"}, List{"ignored"}),
       DNSOverTLSSettings{"dns.quad9.net"}},
      {DNSConfig(DNSProtocol::tls, {}), DNSOverTLSSettings{std::nullopt}},
  };
  for (const auto& c : cases) {
    const Settings settings("r", {}, {}, c.config, {}, 1400);
    EXPECT_EQ(settings.dnsSettings, c.expected);
  }
}

TEST(PacketTunnelSettings, ProxyNeedsAddressAndPort) {
  // HTTP has an address but no port, so it stays disabled and gets no server; HTTPS has both and
  // is enabled.
  Settings::ProxyConfig proxy("127.0.0.1", std::nullopt, "127.0.0.1", 8443);
  proxy.exceptionList = List{};
  const Settings settings("r", {}, {}, {}, proxy, 1400);
  ASSERT_TRUE(settings.proxySettings);
  const ProxySettings& p = *settings.proxySettings;
  EXPECT_FALSE(p.httpEnabled);
  EXPECT_FALSE(p.httpServer);
  EXPECT_TRUE(p.httpsEnabled);
  EXPECT_EQ(p.httpsServer, (ProxyServer{"127.0.0.1", 8443}));
  EXPECT_EQ(p.exceptionList, List{});  // an empty list is still set
  // Fields the record never set stay unset, unlike the empty exception list above.
  EXPECT_FALSE(p.matchDomains);
  EXPECT_FALSE(p.excludeSimpleHostnames);
}

}  // namespace
}  // namespace zyvra::apple_extension
