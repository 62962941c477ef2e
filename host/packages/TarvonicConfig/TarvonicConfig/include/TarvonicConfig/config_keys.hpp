/*
 * Ties record members to their file keys at compile time and offers one generic walk over them.
 * Each KeyTable specialization holds a tuple of Field values whose member types differ, so
 * forEachField calls the visitor with a different type per field and the visitor has to be
 * generic. Having a table is also what makes a type a KeyedRecord, which lets code tell a section
 * from a plain value. A member left out of its table is not reached by the walk.
 */
#pragma once

// The key table of every record: each field with the exact key it has in the file, in encoding
// order. Reading and writing both walk these tables, so a key is spelled in one place only.

#include <string_view>
#include <tuple>

#include "TarvonicConfig/tarvonic_config.hpp"

namespace zyvra::tarvonic_config {

// Both parameters are deduced from the initializer: Field with &Tun::enable gets Tun as its record
// and the type of enable as its member type.
template <class Record, class Member>
struct Field {
  // A view of a string literal, which lives as long as the program.
  std::string_view key;
  // Applied to a record as record.*field.member, to read the value or to assign it.
  Member Record::*member;
};

// Declared but not defined, so a type without its own table fails the KeyedRecord check instead of
// passing as a section with no fields.
template <class Record>
struct KeyTable;

// Keys are written out by hand and not derived from member names, so renaming a member leaves the
// file format unchanged.
template <>
struct KeyTable<Tun> {
  static constexpr auto fields = std::tuple{
      Field{"enable", &Tun::enable},
      Field{"dns_hijack", &Tun::dnsHijack},
      Field{"auto_route", &Tun::autoRoute},
      Field{"auto_detect_interface", &Tun::autoDetectInterface},
  };
};

// This section is stored under the root key tracing, although its type is named Trace.
template <>
struct KeyTable<Trace> {
  static constexpr auto fields = std::tuple{
      Field{"log_path", &Trace::logPath},
      Field{"max_file_size", &Trace::maxFileSize},
      Field{"max_files", &Trace::maxFiles},
  };
};

template <>
struct KeyTable<DNS> {
  static constexpr auto fields = std::tuple{
      Field{"enable", &DNS::enable},
      Field{"listen", &DNS::listen},
      Field{"ipv6", &DNS::ipv6},
      Field{"nameserver", &DNS::nameserver},
      Field{"default_nameserver", &DNS::defaultNameserver},
      Field{"enhanced_mode", &DNS::enhancedMode},
      Field{"fake_ip_range", &DNS::fakeIpRange},
      Field{"proxy_server", &DNS::proxyServer},
  };
};

// A single entry is still wrapped in a tuple, because the walk unpacks each table with std::apply.
template <>
struct KeyTable<Profile> {
  static constexpr auto fields = std::tuple{
      Field{"store_fake_ip", &Profile::storeFakeIp},
  };
};

// Describes one element of the root's proxies list. New fields can go anywhere in the table, but
// their place decides where the walk reaches them. Similar keys such as port and udp_port, or quic
// and quic_max_stream_in_conn, belong to separate members.
template <>
struct KeyTable<Proxy> {
  static constexpr auto fields = std::tuple{
      Field{"name", &Proxy::name},
      Field{"protocol", &Proxy::protocol},
      Field{"server", &Proxy::server},
      Field{"sni", &Proxy::sni},
      Field{"port", &Proxy::port},
      Field{"password", &Proxy::password},
      Field{"quic", &Proxy::quic},
      Field{"quic_max_stream_in_conn", &Proxy::quicMaxStreamInConn},
      Field{"amux", &Proxy::amux},
      Field{"amux_max_accepts", &Proxy::amuxMaxAccepts},
      Field{"amux_concurrency", &Proxy::amuxConcurrency},
      Field{"smux", &Proxy::smux},
      Field{"smux_concurrency", &Proxy::smuxConcurrency},
      Field{"smux_session_lifetime", &Proxy::smuxSessionLifetime},
      Field{"alpn", &Proxy::alpn},
      Field{"skip_cert_verify", &Proxy::skipCertVerify},
      Field{"source_name", &Proxy::sourceName},
      Field{"router_name", &Proxy::routerName},
      Field{"enable_session", &Proxy::enableSession},
      Field{"udp_port", &Proxy::udpPort},
      Field{"interface_name", &Proxy::interfaceName},
      Field{"outbound", &Proxy::outbound},
      Field{"backup_ports", &Proxy::backupPorts},
  };
};

// These keys start with capitals, unlike the snake case used above; PrivateKey and Address match
// the spelling in WireGuard's own configuration files. TOML keys are case-sensitive, so a changed
// letter makes a different key.
template <>
struct KeyTable<WireGuardInterface> {
  static constexpr auto fields = std::tuple{
      Field{"PrivateKey", &WireGuardInterface::privateKey},
      Field{"Address", &WireGuardInterface::address},
      Field{"LocalTunAddress", &WireGuardInterface::localTunAddress},
  };
};

// Follows the same capitalized spelling, including the plural AllowedIPs with its capital IP.
template <>
struct KeyTable<WireGuardPeer> {
  static constexpr auto fields = std::tuple{
      Field{"PublicKey", &WireGuardPeer::publicKey},
      Field{"Endpoint", &WireGuardPeer::endpoint},
      Field{"AllowedIPs", &WireGuardPeer::allowedIPs},
      Field{"PersistentKeepalive", &WireGuardPeer::persistentKeepalive},
      Field{"PresharedKey", &WireGuardPeer::presharedKey},
  };
};

// The root of the document: members such as tun, profile, dns and tracing are sections with tables
// of their own. Interface and Peer are capitalized here too, and Interface is a different key from
// interface_name. Sections stand between plain keys, for example tun before ipv6, and in TOML a
// plain key that follows a section header belongs to that section, so this order matters to code
// that writes headers.
template <>
struct KeyTable<TarvonicConfig> {
  static constexpr auto fields = std::tuple{
      Field{"port", &TarvonicConfig::port},
      Field{"socks_port", &TarvonicConfig::socksPort},
      Field{"tproxy_port", &TarvonicConfig::tproxyPort},
      Field{"bind_address", &TarvonicConfig::bindAddress},
      Field{"allow_lan", &TarvonicConfig::allowLan},
      Field{"tun_fd", &TarvonicConfig::tunFd},
      Field{"tun", &TarvonicConfig::tun},
      Field{"ipv6", &TarvonicConfig::ipv6},
      Field{"interface_name", &TarvonicConfig::interfaceName},
      Field{"log_level", &TarvonicConfig::logLevel},
      Field{"inbound_send_buffer", &TarvonicConfig::inboundSendBuffer},
      Field{"inbound_recv_buffer", &TarvonicConfig::inboundRecvBuffer},
      Field{"outbound_send_buffer", &TarvonicConfig::outboundSendBuffer},
      Field{"outbound_recv_buffer", &TarvonicConfig::outboundRecvBuffer},
      Field{"vpn_protect_path", &TarvonicConfig::vpnProtectPath},
      Field{"client_version", &TarvonicConfig::clientVersion},
      Field{"profile", &TarvonicConfig::profile},
      Field{"dns", &TarvonicConfig::dns},
      Field{"tracing", &TarvonicConfig::tracing},
      Field{"rules", &TarvonicConfig::rules},
      Field{"proxies", &TarvonicConfig::proxies},
      Field{"Interface", &TarvonicConfig::interface},
      Field{"Peer", &TarvonicConfig::peer},
      Field{"no_delay", &TarvonicConfig::noDelay},
      Field{"fast_open", &TarvonicConfig::fastOpen},
      Field{"keep_alive", &TarvonicConfig::keepAlive},
      Field{"nofile", &TarvonicConfig::nofile},
      Field{"tunnel_ipv4_address", &TarvonicConfig::tunnelIpv4Address},
      Field{"tunnel_ipv6_address", &TarvonicConfig::tunnelIpv6Address},
      Field{"ipv6_switch", &TarvonicConfig::ipv6Switch},
  };
};

// A record type that has a key table: a section of the file.
template <class T>
concept KeyedRecord = requires {
  KeyTable<T>::fields;
};

// Calls `visit(field)` for each field in table order while it returns true; false when a visit
// stopped the walk.
template <KeyedRecord Record, class Visit>
bool forEachField(Visit&& visit) {
  // The fold over && runs left to right and stops at the first false. For Tun, a visitor that
  // returns false at dns_hijack never sees auto_route or auto_detect_interface, and the result is
  // false. The same visitor object is called for each field, so it can gather state or keep an
  // error along the way.
  return std::apply([&](const auto&... field) { return (visit(field) && ...); },
                    KeyTable<Record>::fields);
}

}  // namespace zyvra::tarvonic_config
