/*
 * Formats a bind choice as `host:port` text and parses it back into an IP socket address or,
 * failing that, a host name with its port.
 */
#include "app/listen_addr.hpp"

#include <fmt/format.h>

namespace tarvonic::app {

namespace {
constexpr std::string_view kInvalidServerAddr = "invalid ServerAddr";
constexpr std::string_view kLoopbackHost = "127.0.0.1";
constexpr std::string_view kAnyHost = "0.0.0.0";
constexpr std::string_view kAnyBindAddress = "*";
}  // namespace

std::optional<ServerAddr> server_addr_from_str(std::string_view text) {
  if (auto socket = parse_socket_addr(text)) return ServerAddr(*socket);
  // Host and port are the first two ':' pieces; the port reads as an Address port does.
  auto colon = text.find(':');
  // Text without a colon, or with nothing before the first one, ends here: ":80" gives no address.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto address = Address::from_str(text);
  if (!address || !address->is_domain()) return std::nullopt;
  return ServerAddr(DomainAddr{address->domain().host, address->domain().port});
}

Result<ServerAddr> make_listen_addr(std::optional<std::string> bind_address, std::uint16_t port,
                                    bool allow_lan) {
  std::string text;
  if (!allow_lan || !bind_address) {
    text = fmt::format("{}:{}", kLoopbackHost, port);
  } else if (*bind_address == kAnyBindAddress) {
    text = fmt::format("{}:{}", kAnyHost, port);
  } else {
    text = fmt::format("{}:{}", *bind_address, port);
  }
  auto addr = server_addr_from_str(text);
  if (!addr) return fail(ErrorKind::Other, std::string(kInvalidServerAddr));
  return *addr;
}

}  // namespace tarvonic::app
