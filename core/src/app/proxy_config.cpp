/*
 * Reads one `proxies` element into a `Proxy` through a table that pairs each member with its key
 * and value reader, and leaves the walk to `read_struct`.
 */
#include "app/proxy_config.hpp"

#include "app/toml_reader.hpp"

namespace tarvonic::app {

Read<Proxy> read_proxy(const TomlValue& value) {
  // `positional_min` equals the number of fields, which makes the array form give all of them; it
  // has to change together with the table.
  static constexpr RecordShape kShape{.name = "Proxy", .positional_min = 20};
  // The order is that of the array form, so a key inserted in the middle shifts every later
  // position. The reader sets the width: `port` is read as 16 bits, `udp_port` as 32.
  static constexpr std::array<Field<Proxy>, 20> kFields{
      field<&Proxy::name, read_string>("name"),
      field<&Proxy::protocol, read_string>("protocol"),
      field<&Proxy::server, read_string>("server"),
      field<&Proxy::sni, read_string>("sni"),
      field<&Proxy::port, read_int<std::uint16_t>>("port"),
      field<&Proxy::password, read_string>("password"),
      field<&Proxy::quic, read_bool>("quic"),
      field<&Proxy::quic_max_stream_in_conn, read_int<std::uint32_t>>("quic_max_stream_in_conn"),
      field<&Proxy::smux, read_bool>("smux"),
      field<&Proxy::smux_concurrency, read_int<std::uint32_t>>("smux_concurrency"),
      field<&Proxy::smux_session_lifetime, read_int<std::uint32_t>>("smux_session_lifetime"),
      field<&Proxy::alpn, read_seq<read_string>>("alpn"),
      field<&Proxy::skip_cert_verify, read_bool>("skip_cert_verify"),
      field<&Proxy::source_name, read_string>("source_name"),
      field<&Proxy::router_name, read_string>("router_name"),
      field<&Proxy::enable_session, read_bool>("enable_session"),
      field<&Proxy::udp_port, read_int<std::uint32_t>>("udp_port"),
      field<&Proxy::interface_name, read_string>("interface_name"),
      field<&Proxy::outbound, read_string>("outbound"),
      field<&Proxy::backup_ports, read_seq<read_int<std::uint16_t>>>("backup_ports"),
  };
  return read_struct(value, kShape, kFields);
}

}  // namespace tarvonic::app
