#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace tarvonic::net {

enum class Family { V4, V6 };

// One integer socket option; 0 when set, else the system's error number.
int set_int_option(int fd, int level, int option, int value);

// A non-blocking, close-on-exec socket; the caller hands it to an Asio socket with `assign`.
Result<int> open_socket(Family family, int type);

// Binds an IPv6 socket so it serves IPv4 peers too; when the IPv4 side of the port is taken it
// falls back to IPv6 only.
Result<void> bind_dual_stack(int fd, const boost::asio::ip::address& addr, std::uint16_t port,
                             bool ipv6_only);

// Ties the socket to one interface by name, so its traffic leaves there whatever the routes say.
// Names longer than 15 bytes fail with kind invalid input.
Result<void> bind_to_interface(int fd, std::string_view name, Family family);

}  // namespace tarvonic::net
