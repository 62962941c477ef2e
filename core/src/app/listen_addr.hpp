#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "session/address.hpp"

namespace tarvonic::app {

struct DomainAddr {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const DomainAddr&) const = default;
};

// Where a local listener binds: an IP socket address, or a host name resolved before binding.
using ServerAddr = std::variant<SocketAddr, DomainAddr>;

std::optional<ServerAddr> server_addr_from_str(std::string_view text);

// Error kind Other, text "invalid ServerAddr".
Result<ServerAddr> make_listen_addr(std::optional<std::string> bind_address, std::uint16_t port,
                                    bool allow_lan);

}  // namespace tarvonic::app
