/*
 * Turns the `proxies` entries of a configuration into connectors keyed by name, next to the two
 * built-in outbounds. Each entry goes by its protocol to a builder, which checks the fields it
 * needs through `required`, takes address, remote and TLS connector from `tls_parts` and hands
 * them on to one connector. For trojanx, the same remote object also goes into the session server
 * entry. The order of the checks decides which error a faulty entry reports, and the first error
 * ends the build.
 */
#include "app/outbound_builder.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address_v4.hpp>

#include "outbound/direct/direct_connector.hpp"
#include "outbound/quic/quic_connector.hpp"
#include "outbound/reject/reject_connector.hpp"
#include "outbound/smux/smux_connector.hpp"
#include "outbound/tls/tls_connector.hpp"
#include "outbound/trojan/trojan_connector.hpp"
#include "outbound/trojanx/trojanx_connector.hpp"
#include "outbound/trojanx/trojanx_request.hpp"

namespace tarvonic::app {

namespace {

using outbound::RemoteServerAddr;
using ConnectorPtr = std::shared_ptr<outbound::OutboundConnector>;

// Both limits stand in only for an absent field; a written 0 is passed on as 0.
constexpr std::uint32_t kDefaultQuicStreamLimit = 16;
constexpr std::uint32_t kDefaultSmuxConcurrency = 8;

// The result converts to a `ConfigResult` of whatever value type, so each builder can return it
// directly.
std::unexpected<ConfigError> invalid(std::string text) {
  return std::unexpected(ConfigError::invalid_value(std::move(text)));
}

// The pointer leads into the field itself, so it is valid only while the `Proxy` lives. Callers
// write `**value`: once for the result, once for the pointer.
template <class T>
ConfigResult<const T*> required(const std::optional<T>& field, std::string_view key) {
  if (!field) return invalid(fmt::format("missing proxy {} value", key));
  return &*field;
}

// The master address: `server`, a colon and `port`, read as an `Address`.
ConfigResult<Address> server_address(const Proxy& proxy) {
  auto server = required(proxy.server, "server");
  if (!server) return std::unexpected(server.error());
  auto port = required(proxy.port, "port");
  if (!port) return std::unexpected(port.error());
  auto address = Address::from_str(fmt::format("{}:{}", **server, **port));
  if (!address) return invalid(std::string(kInvalidAddress));
  return std::move(*address);
}

// TLS options, address, relay address and TLS connector, in the order their failures count.
struct TlsParts {
  Address address;
  // The TLS connector holds this same object, and trojanx passes it on to its settings and session
  // entry, so it is shared rather than copied.
  std::shared_ptr<RemoteServerAddr> remote;
  outbound::tls::TlsConnector tls;
};

ConfigResult<TlsParts> tls_parts(const Proxy& proxy,
                                 std::optional<std::vector<std::uint16_t>> backup_ports) {
  // Checked before server and port: an entry that lacks all three reports "missing proxy sni
  // value".
  auto sni = required(proxy.sni, "sni");
  if (!sni) return std::unexpected(sni.error());
  auto address = server_address(proxy);
  if (!address) return std::unexpected(address.error());
  auto remote = std::make_shared<RemoteServerAddr>(*address, std::move(backup_ports));
  auto tls = outbound::tls::TlsConnector::create(outbound::tls::TlsConfig{
      .server_name = **sni,
      .alpn = proxy.alpn,
      .cert_path = std::nullopt,
      .remote_addr = remote,
      .skip_cert_verify = proxy.skip_cert_verify.value_or(false),
  });
  // The connector's failure is a general `Error`, so it goes out under the I/O kind, not as an
  // invalid value.
  if (!tls) return std::unexpected(ConfigError::io(tls.error()));
  return TlsParts{std::move(*address), std::move(remote), std::move(*tls)};
}

// Exactly four decimal fields 0 to 255 without leading zeros; anything else is no address.
std::optional<boost::asio::ip::address_v4> outbound_ipv4(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  // The overload with an error code reports bad text instead of throwing. The result is then the
  // same as for an absent field, so a malformed `outbound` does not fail the load.
  auto addr = boost::asio::ip::make_address_v4(*text, ec);
  if (ec) return std::nullopt;
  return addr;
}

ConfigResult<ConnectorPtr> build_trojan(const Proxy& proxy) {
  // No backup ports are passed, so `backup_ports` has no effect on a trojan entry.
  auto parts = tls_parts(proxy, std::nullopt);
  if (!parts) return std::unexpected(parts.error());
  auto password = required(proxy.password, "password");
  if (!password) return std::unexpected(password.error());
  auto hash = outbound::trojan::password_hash(**password);
  if (!hash) return std::unexpected(ConfigError::io(hash.error()));
  return std::make_shared<outbound::trojan::TrojanConnector>(std::move(parts->tls),
                                                             std::move(*hash));
}

ConfigResult<ConnectorPtr> build_trojanx(const Proxy& proxy, const std::string& client_version,
                                         SessionServerMap& session_servers) {
  auto parts = tls_parts(proxy, proxy.backup_ports);
  if (!parts) return std::unexpected(parts.error());
  auto password = required(proxy.password, "password");
  if (!password) return std::unexpected(password.error());
  // A name every request would be refused for fails the load, not each flow later. An empty
  // one is left alone: the client writes it for the proxies that are not its default.
  if (const std::string& route = proxy.router_name.value_or("");
      !route.empty() && !outbound::trojanx::rewrite_router_name(route, proxy.source_name)) {
    return invalid(fmt::format(
        "proxy {}: router_name \"{}\" can never be sent: it must begin with \"smart\" or "
        "\"line\"",
        proxy.name.value_or(""), route));
  }

  // `remote` is copied as a pointer, not moved, because the session entry below needs it too. The
  // settings end up in exactly one of the three connectors.
  outbound::trojanx::TrojanxSettings settings{
      .password = **password,
      .client_version = client_version,
      .router_name = proxy.router_name.value_or(""),
      .source_name = proxy.source_name,
      .udp_port = proxy.udp_port,
      .remote = parts->remote,
      .outbound = outbound_ipv4(proxy.outbound),
  };
  const bool skip_cert_verify = proxy.skip_cert_verify.value_or(false);
  // Name and sni are dereferenced without a check here: `build_outbounds` has already required the
  // one and `tls_parts` the other. Keep those checks ahead of this point.
  if (proxy.enable_session.value_or(false)) {
    session_servers.insert_or_assign(*proxy.name,
                                     std::make_shared<const SessionServer>(SessionServer{
                                         .server_name = *proxy.sni,
                                         .password = **password,
                                         .client_version = client_version,
                                         .remote = parts->remote,
                                     }));
  }

  // With both `quic` and `smux` true, QUIC wins. The TLS connector built above is then dropped,
  // since QUIC takes the sni, the address and a client configuration of its own.
  if (proxy.quic.value_or(false)) {
    return std::make_shared<outbound::quic::QuicConnector>(
        *proxy.sni, std::move(parts->address),
        outbound::quic::make_quic_client_config(skip_cert_verify),
        proxy.quic_max_stream_in_conn.value_or(kDefaultQuicStreamLimit), std::move(settings));
  }
  if (proxy.smux.value_or(false)) {
    return std::make_shared<outbound::smux::SmuxConnector>(
        std::move(parts->tls), std::chrono::seconds(proxy.smux_session_lifetime.value_or(0)),
        proxy.smux_concurrency.value_or(kDefaultSmuxConcurrency), std::move(settings));
  }
  return std::make_shared<outbound::trojanx::TrojanxConnector>(std::move(parts->tls),
                                                               std::move(settings));
}

}  // namespace

ConfigResult<OutboundMap> build_outbounds(const Config& config, SessionServerMap& session_servers) {
  OutboundMap map;
  // Added before the proxies, so an entry that calls itself "DIRECT" or "REJECT" is refused as a
  // duplicate name.
  map.emplace(kDirectOutbound, std::make_shared<outbound::direct::DirectConnector>());
  map.emplace(kRejectOutbound, std::make_shared<outbound::reject::RejectConnector>());
  if (!config.proxies) return map;

  const std::string client_version = config.client_version.value_or("");
  for (const Proxy& proxy : *config.proxies) {
    if (!proxy.protocol) return invalid("missing proxy protocol value");
    auto name = required(proxy.name, "name");
    if (!name) return std::unexpected(name.error());
    if (map.contains(**name)) return invalid(fmt::format("proxy {} is the duplicate name", **name));

    // Stays in place for a protocol that neither branch handles. The comparison is exact, so
    // "Trojan" fails the load with "not implemented" too.
    ConfigResult<ConnectorPtr> connector = invalid("not implemented");
    if (*proxy.protocol == "trojan") {
      connector = build_trojan(proxy);
    } else if (*proxy.protocol == "trojanx") {
      connector = build_trojanx(proxy, client_version, session_servers);
    }
    // Session entries of earlier proxies remain in `session_servers` when a later proxy fails, so
    // the caller must discard that map along with the error.
    if (!connector) return std::unexpected(connector.error());
    map.emplace(**name, std::move(*connector));
  }
  return map;
}

}  // namespace tarvonic::app
