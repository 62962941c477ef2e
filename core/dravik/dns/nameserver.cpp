#include "dravik/dns/nameserver.hpp"

namespace tarvonic::dns {

std::string_view scheme_of(NameServerProtocol protocol) {
  switch (protocol) {
    case NameServerProtocol::Udp: return "udp";
    case NameServerProtocol::Tcp: return "tcp";
    case NameServerProtocol::Tls: return "tls";
    case NameServerProtocol::Https: return "https";
  }
  return "udp";
}

std::uint16_t default_port(NameServerProtocol protocol) {
  switch (protocol) {
    case NameServerProtocol::Udp:
    case NameServerProtocol::Tcp: return 53;
    case NameServerProtocol::Tls: return 853;
    case NameServerProtocol::Https: return 443;
  }
  return 53;
}

Result<std::vector<SocketAddr>> system_host_lookup(const std::string&) {
  return fail(ErrorKind::Unsupported, "not yet built");
}

Result<NameServer> parse_nameserver(std::string_view, const HostLookup&) {
  return fail(ErrorKind::Unsupported, "not yet built");
}

}  // namespace tarvonic::dns
