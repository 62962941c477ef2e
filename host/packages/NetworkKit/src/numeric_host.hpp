#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

namespace zyvra::network_kit::detail {

// getnameinfo's numeric host text of an AF_INET or AF_INET6 address, up to its first zero
// byte (an IPv6 scope follows a "%"); none when getnameinfo fails.
std::optional<std::string> numericHost(const sockaddr* address);

}  // namespace zyvra::network_kit::detail
