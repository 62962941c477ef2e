/*
 * Feeds hand-made Proxy entries to build_outbounds and inspects the connectors and session servers
 * that come out. The helpers build a complete entry, which a test then alters in one respect, so a
 * refusal can be traced to that change. Connectors are looked up by name and cast to the expected
 * class, which is how the choice of transport is checked. The session map is passed in by the
 * caller and filled during the build, so the tests give a fresh one to each build.
 */
#include "app/outbound_builder.hpp"

#include <gtest/gtest.h>

#include "loader_support.hpp"
#include "outbound/direct/direct_connector.hpp"
#include "outbound/quic/quic_connector.hpp"
#include "outbound/reject/reject_connector.hpp"
#include "outbound/smux/smux_connector.hpp"
#include "outbound/trojan/trojan_connector.hpp"
#include "outbound/trojanx/trojanx_connector.hpp"

namespace tarvonic::app {
namespace {

// Sets the protocol and the five fields that a build insists on: name, server, port, sni and
// password. RefusedEntries clears these one at a time, so a new required field has to be added
// both here and there.
Proxy trojanx(std::string name) {
  Proxy p;
  p.name = std::move(name);
  p.protocol = "trojanx";
  p.server = "relay.example";
  p.port = 443;
  p.sni = "relay.example";
  p.password = "secret";
  return p;
}

// Differs from trojanx() in the protocol alone, so both can run through the same cases with the
// same expected texts.
Proxy trojan(std::string name) {
  Proxy p = trojanx(std::move(name));
  p.protocol = "trojan";
  return p;
}

Config with(std::vector<Proxy> proxies) {
  Config c;
  c.proxies = std::move(proxies);
  return c;
}

// Gives nullptr both when the name is absent and when the connector is of another class. The
// pointer is borrowed from the map and is valid only as long as the map lives.
template <class T>
const T* as(const OutboundMap& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : dynamic_cast<const T*>(it->second.get());
}

// A successful build returns "built", which matches none of the expected texts, so an entry that
// is wrongly accepted shows up as a plain mismatch.
std::string build_error(const Config& config) {
  SessionServerMap sessions;
  auto r = build_outbounds(config, sessions);
  if (r) return "built";
  return r.error().text();
}

TEST(OutboundBuilderTest, AlwaysDirectAndReject) {
  // Covers both a config whose proxies were never set and one with an empty list.
  for (const auto& config : {Config{}, with({})}) {
    SessionServerMap sessions;
    auto map = build_outbounds(config, sessions);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 2u);
    EXPECT_NE(as<outbound::direct::DirectConnector>(*map, "DIRECT"), nullptr);
    EXPECT_NE(as<outbound::reject::RejectConnector>(*map, "REJECT"), nullptr);
    EXPECT_TRUE(sessions.empty());
  }
}

TEST(OutboundBuilderTest, RefusedEntries) {
  Proxy bare;
  Proxy capital = trojan("c");
  capital.protocol = "Trojan";
  Proxy v6 = trojanx("v6");
  v6.server = "2001:db8::1";
  // The built-in names count as taken before the first entry is read, and names are compared
  // across protocols. An entry with nothing set is reported for its protocol, so that is looked at
  // before the name. Protocol names are case-sensitive, and an IPv6 server needs brackets.
  std::vector<std::pair<std::vector<Proxy>, std::string>> cases = {
      {{trojanx("DIRECT")}, "Invalid value: proxy DIRECT is the duplicate name"},
      {{trojan("REJECT")}, "Invalid value: proxy REJECT is the duplicate name"},
      {{trojanx("a"), trojan("a")}, "Invalid value: proxy a is the duplicate name"},
      {{bare}, "Invalid value: missing proxy protocol value"},
      {{capital}, "Invalid value: not implemented"},
      {{v6}, "Invalid value: invalid Address"},
      // A failing third entry fails the whole build.
      {{trojanx("a"), trojan("b"), capital}, "Invalid value: not implemented"},
  };
  for (const char* key : {"name", "sni", "server", "port", "password"}) {
    // Five keys with two makers add ten cases, each lacking a single field.
    for (auto make : {trojan, trojanx}) {
      Proxy p = make("p");
      std::string k = key;
      if (k == "name") p.name.reset();
      if (k == "sni") p.sni.reset();
      if (k == "server") p.server.reset();
      if (k == "port") p.port.reset();
      if (k == "password") p.password.reset();
      cases.push_back({{p}, "Invalid value: missing proxy " + k + " value"});
    }
  }
  for (const auto& [proxies, text] : cases) {
    EXPECT_EQ(build_error(with(proxies)), text);
  }

  // An empty ALPN name is refused too, but as an IoError and not as an InvalidValue.
  Proxy alpn = trojanx("alpn");
  alpn.alpn = std::vector<std::string>{""};
  SessionServerMap sessions;
  auto r = build_outbounds(with({alpn}), sessions);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::IoError);
}

TEST(OutboundBuilderTest, TrojanIgnoresTrojanxKeys) {
  Proxy p = trojan("t");
  p.quic = true;
  p.smux = true;
  p.enable_session = true;
  p.backup_ports = std::vector<std::uint16_t>{8443};
  SessionServerMap sessions;
  auto map = build_outbounds(with({p}), sessions);
  ASSERT_TRUE(map) << map.error().text();
  const auto* t = as<outbound::trojan::TrojanConnector>(*map, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(sessions.empty());
  // The port 8443 set above must not reach the address, and no session server may be registered.
  EXPECT_FALSE(t->tls().remote_addr()->backup_ports());
  EXPECT_EQ(t->tls().server_name(), "relay.example");
}

TEST(OutboundBuilderTest, PasswordHashIsSha224Hex) {
  // Only an unset password is refused; an empty one is hashed like the others. The accented one
  // shows that the hash runs over the bytes of the text, whatever they are.
  for (std::string pw : {"secret", "", "pässwörd with spaces"}) {
    Proxy p = trojan("t");
    p.password = pw;
    SessionServerMap sessions;
    auto map = build_outbounds(with({p}), sessions);
    ASSERT_TRUE(map);
    const auto* t = as<outbound::trojan::TrojanConnector>(*map, "t");
    ASSERT_NE(t, nullptr);
    testing::TempDir dir;
    // With -r openssl prints the digest first and the file name after it. SHA-224 has 224 bits,
    // four to a hex digit, so the first 56 characters are the digest.
    std::string dgst = testing::program_output(
        {"openssl", "dgst", "-sha224", "-r", testing::write_file(dir, "pw", pw)});
    ASSERT_GE(dgst.size(), 56u);
    EXPECT_EQ(t->password_hash(), dgst.substr(0, 56)) << pw;
    EXPECT_EQ(t->password_hash().size(), 56u);
  }
}

TEST(OutboundBuilderTest, TrojanxTransportChoice) {
  Proxy both = trojanx("both");
  both.quic = true;
  both.smux = true;
  both.alpn = std::vector<std::string>{"h2"};
  Proxy quic = trojanx("quic");
  quic.quic = true;
  quic.quic_max_stream_in_conn = 4;
  quic.skip_cert_verify = true;
  Proxy smux = trojanx("smux");
  smux.smux = true;
  Proxy tuned = trojanx("tuned");
  tuned.smux = true;
  tuned.smux_concurrency = 2;
  tuned.smux_session_lifetime = 600;
  Proxy plain = trojanx("plain");

  SessionServerMap sessions;
  auto map = build_outbounds(with({both, quic, smux, tuned, plain}), sessions);
  ASSERT_TRUE(map) << map.error().text();
  // Five entries plus DIRECT and REJECT.
  EXPECT_EQ(map->size(), 7u);

  // QUIC wins when both transports are switched on, and the "h2" set above gives way to "h3". With
  // no limit configured 16 streams are allowed per connection; the next entry lowers that to 4.
  const auto* q = as<outbound::quic::QuicConnector>(*map, "both");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->stream_limit(), 16u);
  EXPECT_EQ(q->client_config()->alpn, std::vector<std::string>{"h3"});
  EXPECT_TRUE(q->client_config()->early_data);
  EXPECT_FALSE(q->client_config()->transport.max_idle_timeout);
  EXPECT_EQ(q->client_config()->transport.keep_alive_interval, std::chrono::seconds(30));
  EXPECT_EQ(q->server(), Address("relay.example", 443));
  EXPECT_EQ(q->server_name(), "relay.example");
  const auto* q4 = as<outbound::quic::QuicConnector>(*map, "quic");
  ASSERT_NE(q4, nullptr);
  EXPECT_EQ(q4->stream_limit(), 4u);
  EXPECT_TRUE(q4->client_config()->skip_cert_verify);

  const auto* s = as<outbound::smux::SmuxConnector>(*map, "smux");
  ASSERT_NE(s, nullptr);
  // Without tuning the concurrency is 8 and the lifetime 0; the tuned entry shows that both values
  // are taken over, the lifetime in seconds.
  EXPECT_EQ(s->concurrency(), 8u);
  EXPECT_EQ(s->session_lifetime(), std::chrono::seconds(0));
  EXPECT_EQ(s->settings().password, "secret");
  const auto* st = as<outbound::smux::SmuxConnector>(*map, "tuned");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->concurrency(), 2u);
  EXPECT_EQ(st->session_lifetime(), std::chrono::seconds(600));

  EXPECT_NE(as<outbound::trojanx::TrojanxConnector>(*map, "plain"), nullptr);
  EXPECT_TRUE(sessions.empty());
}

TEST(OutboundBuilderTest, SettingsAndOutboundAddress) {
  struct Case {
    std::optional<std::string> outbound;
    std::optional<std::string> expect;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.01", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"plain", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"255.255.255.255", "255.255.255.255"},
  };
  for (const auto& c : cases) {
    Proxy p = trojanx("x");
    p.outbound = c.outbound;
    p.router_name = "smart-1";
    p.source_name = "src";
    p.udp_port = 5000;
    Config config = with({p});
    config.client_version = "2.0.1";
    SessionServerMap sessions;
    auto map = build_outbounds(config, sessions);
    ASSERT_TRUE(map);
    // A reference into the connector owned by the map, so it must not be used beyond this pass of
    // the loop.
    const auto& settings = as<outbound::trojanx::TrojanxConnector>(*map, "x")->settings();
    EXPECT_EQ(settings.outbound ? std::optional(settings.outbound->to_string()) : std::nullopt,
              c.expect);
    EXPECT_EQ(settings.password, "secret");
    // The version is taken from the Config, while the other settings checked here come from the
    // proxy entry.
    EXPECT_EQ(settings.client_version, "2.0.1");
    EXPECT_EQ(settings.router_name, "smart-1");
    EXPECT_EQ(settings.source_name, "src");
    EXPECT_EQ(settings.udp_port, 5000u);
  }
}

TEST(OutboundBuilderTest, SessionServersShareTheRelayAddress) {
  Proxy a = trojanx("a");
  a.enable_session = true;
  a.backup_ports = std::vector<std::uint16_t>{8443, 9443};
  a.skip_cert_verify = true;
  Proxy b = trojanx("b");
  b.enable_session = true;
  b.quic = true;
  Proxy c = trojanx("c");
  c.enable_session = false;
  SessionServerMap sessions;
  auto map = build_outbounds(with({a, b, c}), sessions);
  ASSERT_TRUE(map);
  // Sessions are registered for "a" and "b" whatever their transport; an explicit false leaves "c"
  // out.
  ASSERT_EQ(sessions.size(), 2u);
  const auto& sa = *sessions.at("a");
  EXPECT_EQ(sa.server_name, "relay.example");
  EXPECT_EQ(sa.password, "secret");
  EXPECT_EQ(sa.client_version, "");
  const auto* ca = as<outbound::trojanx::TrojanxConnector>(*map, "a");
  ASSERT_NE(ca, nullptr);
  // Pointers are compared, not values: the session server, the connector settings and the TLS
  // layer have to hold the very same address object. Equal copies would fail here.
  EXPECT_EQ(sa.remote.get(), ca->settings().remote.get());
  EXPECT_EQ(sa.remote.get(), ca->tls().remote_addr().get());
  EXPECT_EQ(sa.remote->backup_ports(), (std::vector<std::uint16_t>{8443, 9443}));
  EXPECT_EQ(sessions.at("b")->remote.get(),
            as<outbound::quic::QuicConnector>(*map, "b")->settings().remote.get());
}

TEST(OutboundBuilderTest, ServerAddressForms) {
  struct Case {
    std::string server;
    std::uint16_t port;
    bool ok;
    bool socket;
  };
  // A bracketed IPv6 or an IPv4 literal becomes a socket address, and a host name stays a name.
  // Port 0 is accepted as it is.
  const Case cases[] = {
      {"[2001:db8::1]", 443, true, true},
      {"2001:db8::1", 443, false, false},
      {"203.0.113.7", 0, true, true},
      {"relay.example", 8443, true, false},
  };
  for (const auto& c : cases) {
    Proxy p = trojanx("x");
    p.server = c.server;
    p.port = c.port;
    SessionServerMap sessions;
    auto map = build_outbounds(with({p}), sessions);
    ASSERT_EQ(map.has_value(), c.ok) << c.server;
    if (!c.ok) {
      EXPECT_EQ(map.error().text(), "Invalid value: invalid Address");
      continue;
    }
    const auto& addr =
        as<outbound::trojanx::TrojanxConnector>(*map, "x")->settings().remote->address();
    EXPECT_EQ(addr.is_socket(), c.socket) << c.server;
    EXPECT_EQ(addr.port(), c.port);
  }
}

}  // namespace
}  // namespace tarvonic::app
