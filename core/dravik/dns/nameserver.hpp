#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvonic::dns {

using SocketAddr = boost::asio::ip::tcp::endpoint;

enum class NameServerProtocol : std::uint8_t { Udp = 0, Tcp = 1, Tls = 2, Https = 3 };

std::string_view scheme_of(NameServerProtocol protocol);
std::uint16_t default_port(NameServerProtocol protocol);

struct NameServer {
  NameServerProtocol protocol = NameServerProtocol::Udp;
  SocketAddr addr;
  std::optional<std::string> hostname;  // absent for a plain IP host
  std::string path;                     // https only, at least "/"

  bool operator==(const NameServer&) const = default;
};

// The operating system's host lookup of "host:port"; injectable so tests never reach a resolver.
// Returns the addresses in the system's order, or the system's error.
using HostLookup = std::function<Result<std::vector<SocketAddr>>(const std::string& host_port)>;
Result<std::vector<SocketAddr>> system_host_lookup(const std::string& host_port);

// One name-server entry of the configuration to a record. The error's text is the display text
// of the failure ("unsupport protocol: quic", "empty host", the system's lookup text, ...).
Result<NameServer> parse_nameserver(std::string_view entry,
                                    const HostLookup& lookup = system_host_lookup);

}  // namespace tarvonic::dns
