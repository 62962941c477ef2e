/*
 * Turns a configured name server entry into a protocol, a socket address and, where needed, a host
 * name and path. An entry is parsed as a URL, its scheme picks the protocol and default port, and
 * its host is then tried as a plain IP, as a bracketed IPv6 address and finally through the
 * caller's lookup function. The system resolver lookup here takes and returns the same types, so
 * it can serve as that function.
 */
#include "dravik/dns/nameserver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "dravik/dns/url.hpp"

namespace tarvonic::dns {

namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr std::string_view kDefaultPrefix = "udp://";
constexpr std::string_view kUnsupportedProtocol = "unsupport protocol: ";
constexpr std::string_view kCouldNotResolve = "couldn't resolve host: ";

// The search list for protocol_of: a protocol missing here has its scheme refused even if
// scheme_of knows it.
constexpr std::array kProtocols = {NameServerProtocol::Udp, NameServerProtocol::Tcp,
                                   NameServerProtocol::Tls, NameServerProtocol::Https};

// Searches through scheme_of, so both directions share one set of names. The match is exact,
// including letter case.
std::optional<NameServerProtocol> protocol_of(std::string_view scheme) {
  for (NameServerProtocol protocol : kProtocols) {
    if (scheme_of(protocol) == scheme) return protocol;
  }
  return std::nullopt;
}

std::optional<boost::asio::ip::address> plain_ip(const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

// Copies into a typed struct before reading instead of casting the pointer, which avoids alignment
// and aliasing trouble. Families other than IPv4 and IPv6 give nothing.
std::optional<SocketAddr> to_socket_addr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    // The asio constructor takes the address as a host-order number, hence ntohl; the IPv6 branch
    // passes bytes, which stay in network order.
    return SocketAddr(boost::asio::ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return SocketAddr(boost::asio::ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

}  // namespace

std::string_view scheme_of(NameServerProtocol protocol) {
  switch (protocol) {
    case NameServerProtocol::Udp:
      return "udp";
    case NameServerProtocol::Tcp:
      return "tcp";
    case NameServerProtocol::Tls:
      return "tls";
    case NameServerProtocol::Https:
      return "https";
  }
  return "udp";
}

std::uint16_t default_port(NameServerProtocol protocol) {
  switch (protocol) {
    case NameServerProtocol::Udp:
    case NameServerProtocol::Tcp:
      return 53;
    case NameServerProtocol::Tls:
      return 853;
    case NameServerProtocol::Https:
      return 443;
  }
  return 53;
}

Result<std::vector<SocketAddr>> system_host_lookup(const std::string& host_port) {
  // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:53" gives "[::1]"
  // and "53".
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) {
    return fail(ErrorKind::InvalidInput, "invalid socket address: " + host_port);
  }
  std::string host = host_port.substr(0, colon);
  const std::string port = host_port.substr(colon + 1);
  // getaddrinfo expects an IPv6 address without brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  // The port must be a number, so no service names are looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // Only for EAI_SYSTEM does errno hold the cause; other codes have their own text from
  // gai_strerror.
  if (rc == EAI_SYSTEM) return fail(Error::from_errno(errno));
  if (rc != 0) return fail(ErrorKind::Other, ::gai_strerror(rc));
  // Frees the whole list on return, including when push_back throws.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  std::vector<SocketAddr> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (auto addr = to_socket_addr(ai->ai_addr)) addresses.push_back(*addr);
  }
  return addresses;
}

Result<NameServer> parse_nameserver(std::string_view entry, const HostLookup& lookup) {
  const std::string text = entry.find(kSchemeSeparator) != std::string_view::npos
                               ? std::string(entry)
                               : std::string(kDefaultPrefix) + std::string(entry);
  auto url = parse_url(text);
  if (!url) return fail(ErrorKind::InvalidInput, std::string(url_error_text(url.error())));

  // The scheme decides before the host is looked at.
  const auto protocol = protocol_of(url->scheme);
  if (!protocol) {
    return fail(ErrorKind::InvalidInput, std::string(kUnsupportedProtocol) + url->scheme);
  }

  NameServer server;
  server.protocol = *protocol;
  const std::uint16_t port = url->port.value_or(default_port(*protocol));
  // Only HTTPS uses a path; an empty one becomes "/".
  if (*protocol == NameServerProtocol::Https) server.path = url->path.empty() ? "/" : url->path;

  if (!url->host) {
    return fail(ErrorKind::InvalidInput, std::string(url_error_text(UrlError::EmptyHost)));
  }
  const std::string& host = *url->host;
  // A literal address returns here, before the host name is set and without calling `lookup`.
  if (auto ip = plain_ip(host)) {
    server.addr = SocketAddr(*ip, port);
    return server;
  }
  server.hostname = host;
  if (host.front() == '[') {
    // Already a socket address: no lookup, and the bracketed text stays the host name.
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) {
      return fail(ErrorKind::InvalidInput,
                  std::string(url_error_text(UrlError::InvalidIpv6Address)));
    }
    server.addr = SocketAddr(v6, port);
    return server;
  }
  auto addresses = lookup(host + ":" + std::to_string(port));
  if (!addresses) return fail(addresses.error());
  if (addresses->empty()) return fail(ErrorKind::Other, std::string(kCouldNotResolve) + host);
  // Takes the first address only, and pairs it with the port worked out above instead of the one
  // the lookup returned.
  server.addr = SocketAddr(addresses->front().address(), port);
  return server;
}

}  // namespace tarvonic::dns
