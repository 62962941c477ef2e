/*
 * Opens, binds and configures sockets through plain system calls on raw descriptors, reporting
 * failures as errors built from errno. The internal steps return 0 or the errno value, so a caller
 * can test for one code before wrapping it. No function here closes the descriptor it is given, so
 * after a failure it still belongs to the caller.
 */
#include "dravik/net/sys.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dravik-tracing/log.hpp"

namespace tarvonic::net {

namespace {

constexpr std::string_view kSysTarget = "dravik::net::sys";
constexpr std::string_view kIfTarget = "dravik::net::sys::unix::macos";
constexpr std::size_t kMaxIfName = IFNAMSIZ - 1;

int bind_raw(int fd, const boost::asio::ip::address& addr, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr.is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    auto b = addr.to_v4().to_bytes();
    // The bytes are already in network order, so only the port needs htons.
    std::memcpy(&sa->sin_addr, b.data(), b.size());
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    auto v6 = addr.to_v6();
    auto b = v6.to_bytes();
    std::memcpy(&sa->sin6_addr, b.data(), b.size());
    sa->sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
    len = sizeof(sockaddr_in6);
  }
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : errno;
}

}  // namespace

int set_int_option(int fd, int level, int option, int value) {
  return ::setsockopt(fd, level, option, &value, sizeof(value)) == 0 ? 0 : errno;
}

Result<int> open_socket(Family family, int type) {
  // Setting both flags at creation leaves no moment when another thread's fork and exec could
  // inherit the descriptor.
  int fd =
      ::socket(family == Family::V4 ? AF_INET : AF_INET6, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error::from_errno(errno));
  return fd;
}

Result<void> bind_dual_stack(int fd, const boost::asio::ip::address& addr, std::uint16_t port,
                             bool ipv6_only) {
  if (ipv6_only) {
    if (int e = set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) return fail(Error::from_errno(e));
    if (int e = bind_raw(fd, addr, port)) return fail(Error::from_errno(e));
    return {};
  }
  // This must come before bind, as Linux refuses the option on a bound IPv6 socket. A failure is
  // only logged and the bind goes ahead with the current setting.
  if (int e = set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
    TV_WARN(kSysTarget, "failed to set IPV6_V6ONLY: false for socket, error: {}", std::strerror(e));
  }
  int e = bind_raw(fd, addr, port);
  if (e == 0) return {};
  // A dual-stack wildcard bind also claims the IPv4 port and collides with an IPv4 socket there.
  // The failed bind leaves the socket unbound, so it can be narrowed to IPv6 and tried again.
  if (e != EADDRINUSE) return fail(Error::from_errno(e));
  TV_DEBUG(kSysTarget, "0.0.0.0:{} may have already been occupied, retry with IPV6_V6ONLY", port);
  if (int e2 = set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) {
    TV_WARN(kSysTarget, "failed to set IPV6_V6ONLY: true for socket, error: {}", std::strerror(e2));
  }
  if (int e3 = bind_raw(fd, addr, port)) return fail(Error::from_errno(e3));
  return {};
}

Result<void> bind_to_interface(int fd, std::string_view name, Family) {
  if (name.size() > kMaxIfName)
    return fail(ErrorKind::InvalidInput, std::string(kind_name(ErrorKind::InvalidInput)));
  // The view may lack a terminator; with IFNAMSIZ 16, a 15-character name still leaves the last
  // zero in place.
  char buf[IFNAMSIZ] = {};
  std::memcpy(buf, name.data(), name.size());
  unsigned index = ::if_nametoindex(buf);
  if (index == 0) {
    // Saved first, since logging may overwrite errno.
    int e = errno;
    TV_ERROR(kIfTarget, "if_nametoindex ifname: {} error: {}", name, std::strerror(e));
    return fail(Error::from_errno(e));
  }
  // One socket-level option binds both families on Linux.
  if (int e = set_int_option(fd, SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(index))) {
    TV_ERROR(kIfTarget, "set IF_BOUND_IF/IPV6_BOUND_IF ifname: {} ifindex: {} error: {}", name,
             index, std::strerror(e));
    return fail(Error::from_errno(e));
  }
  return {};
}

}  // namespace tarvonic::net
