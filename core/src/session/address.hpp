#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace tarvonic {

// An IP address and port; used for TCP and UDP flows alike.
using SocketAddr = boost::asio::ip::tcp::endpoint;

inline boost::asio::ip::udp::endpoint to_udp(const SocketAddr& a) {
  return {a.address(), a.port()};
}
inline SocketAddr from_udp(const boost::asio::ip::udp::endpoint& a) {
  return {a.address(), a.port()};
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the plain IPv4 address, with the same port;
// any other address unchanged.
SocketAddr unmap_v4(const SocketAddr& addr);

// Standard text form: 1.2.3.4:80, [::1]:80.
std::string to_string(const SocketAddr& addr);
// Whole text as an IP socket address in standard notation, or nothing.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// SOCKS5 address types.
inline constexpr std::uint8_t kSocks5AddrIpv4 = 1;
inline constexpr std::uint8_t kSocks5AddrDomain = 3;
inline constexpr std::uint8_t kSocks5AddrIpv6 = 4;

inline constexpr std::string_view kInvalidAddress = "invalid Address";

// Target of a flow: a socket address, or a domain name (kept exactly as received) with a port.
class Address {
 public:
  struct Domain {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Domain&) const = default;
  };

  Address() = default;
  explicit Address(SocketAddr addr) : value_(addr) {}
  Address(std::string host, std::uint16_t port) : value_(Domain{std::move(host), port}) {}

  // Error text "invalid Address".
  static Result<Address> from_str(std::string_view text);

  bool is_socket() const { return std::holds_alternative<SocketAddr>(value_); }
  bool is_domain() const { return std::holds_alternative<Domain>(value_); }
  const SocketAddr& socket_addr() const { return std::get<SocketAddr>(value_); }
  const Domain& domain() const { return std::get<Domain>(value_); }
  std::uint16_t port() const;

  std::string to_string() const;

  // SOCKS5 address form: type byte, address (a domain with one length byte), big-endian port.
  // A domain longer than 255 bytes cannot be written; callers check `socks5_fits` first.
  bool socks5_fits() const;
  std::size_t socks5_len() const;
  void write_socks5(std::vector<std::uint8_t>& out) const;

  bool operator==(const Address&) const = default;

 private:
  std::variant<SocketAddr, Domain> value_;
};

}  // namespace tarvonic
