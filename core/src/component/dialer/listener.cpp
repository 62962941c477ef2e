/*
 * Opens, configures and binds the sockets that accept inbound TCP and UDP traffic. Both kinds go
 * through open_bound, which returns a raw descriptor with its options set before the bind; the TCP
 * path then listens and the UDP path turns fragmentation off. Until an asio object has taken the
 * descriptor, each failing step closes it by hand; afterwards the object's destructor does.
 */
#include "component/dialer/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "dravik-tracing/log.hpp"
#include "dravik/net/sys.hpp"

namespace tarvonic::component::dialer {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

constexpr std::string_view kFastOpenTarget = "tarvonic::component::dialer::sys::unix::bsd::macos";
constexpr std::string_view kFragTarget = "tarvonic::component::dialer::sys::unix";

using net::set_int_option;

bool unspecified_v6(const SocketAddr& a) {
  return a.address().is_v6() && a.address().to_v6().is_unspecified();
}

// Binds an opened socket: dual-stack for [::], directly otherwise.
Result<void> bind_socket(int fd, const SocketAddr& address, bool ipv6_only) {
  if (unspecified_v6(address)) {
    return net::bind_dual_stack(fd, address.address(), address.port(), ipv6_only);
  }
  const auto raw = address.data();
  if (::bind(fd, raw, static_cast<socklen_t>(address.size())) != 0) {
    return fail(Error::from_errno(errno));
  }
  return {};
}

// Set before listen, so accepted connections inherit them and the receive window scale fits.
int set_buffer_sizes(int fd, const ListenOptions& options) {
  if (options.send_buffer_size) {
    // The setter returns an errno value, 0 for success. Clamping first keeps a large size from
    // turning negative in the cast: 3000000000 becomes 2147483647.
    if (int e = set_int_option(
            fd, SOL_SOCKET, SO_SNDBUF,
            static_cast<int>(std::min<std::uint32_t>(*options.send_buffer_size, INT_MAX)))) {
      return e;
    }
  }
  if (options.recv_buffer_size) {
    return set_int_option(
        fd, SOL_SOCKET, SO_RCVBUF,
        static_cast<int>(std::min<std::uint32_t>(*options.recv_buffer_size, INT_MAX)));
  }
  return 0;
}

Result<int> open_bound(const SocketAddr& address, int type, bool reuse,
                       const ListenOptions& options) {
  auto fd = net::open_socket(address.address().is_v4() ? net::Family::V4 : net::Family::V6, type);
  if (!fd) return fail(fd.error());
  if (int e = set_buffer_sizes(*fd, options)) {
    ::close(*fd);
    return fail(Error::from_errno(e));
  }
  if (reuse) {
    if (int e = set_int_option(*fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
      ::close(*fd);
      return fail(Error::from_errno(e));
    }
  }
  // Has to be set before the bind, where the system decides whether the address may be shared.
  if (options.reuse_port) {
    if (int e = set_int_option(*fd, SOL_SOCKET, SO_REUSEPORT, 1)) {
      ::close(*fd);
      return fail(Error::from_errno(e));
    }
  }
  if (auto r = bind_socket(*fd, address, options.ipv6_only); !r) {
    ::close(*fd);
    return fail(r.error());
  }
  // The caller owns the descriptor from here on and must close it or hand it over.
  return fd;
}

// Linux has no IP_DONTFRAG; path-MTU discovery "do" sets DF on every datagram.
int set_dont_fragment(int fd, bool v6) {
  if (v6) return set_int_option(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1);
  return set_int_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
}

}  // namespace

// "4096\n" is trimmed and gives 4096, while a missing file, blank text or "12a" gives the default.
std::uint32_t read_backlog(const std::string& path) {
  std::ifstream in(path);
  if (!in) return kDefaultBacklog;
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return kDefaultBacklog;
  s = s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultBacklog;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value is below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap. "4294967296" gives the default.
    if (value > 0xffffffffULL) return kDefaultBacklog;
  }
  return static_cast<std::uint32_t>(value);
}

Result<void> set_listener_fast_open(int fd) {
  if (int e = set_int_option(fd, IPPROTO_TCP, TCP_FASTOPEN, 1)) {
    TV_ERROR(kFastOpenTarget, "set TCP_FASTOPEN error: {}", std::strerror(e));
    return fail(Error::from_errno(e));
  }
  return {};
}

Result<BoundListener> bind_tcp_listener(const asio::any_io_executor& ex, const SocketAddr& address,
                                        const ListenOptions& options) {
  auto fd = open_bound(address, SOCK_STREAM, true, options);
  if (!fd) return fail(fd.error());
  const auto backlog = read_backlog();
  const int listen_backlog =
      static_cast<int>(std::min<std::uint32_t>(backlog, std::numeric_limits<int>::max()));
  if (::listen(*fd, listen_backlog) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(*fd);
    return fail(Error::from_errno(e));
  }
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  // Ownership passes only if assign succeeds, so the error branch still has to close the
  // descriptor itself.
  acceptor.assign(address.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return fail(Error::from_code(ec));
  }
  if (options.fastopen) {
    // An early return here destroys the acceptor, which closes the socket, so no explicit close is
    // needed. Unlike the fragmentation setting for UDP, a refusal fails the whole call.
    if (auto r = set_listener_fast_open(acceptor.native_handle()); !r) return fail(r.error());
  }
  return BoundListener{std::move(acceptor), options};
}

Result<udp::socket> bind_udp_socket(const asio::any_io_executor& ex, const SocketAddr& address,
                                    const ListenOptions& options) {
  // Address reuse stays off: on Linux SO_REUSEADDR could let two UDP sockets that both set it
  // share one port, and a second bind would not fail.
  auto fd = open_bound(address, SOCK_DGRAM, false, options);
  if (!fd) return fail(fd.error());
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(address.address().is_v4() ? udp::v4() : udp::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return fail(Error::from_code(ec));
  }
  // Only logged on failure, since the socket still carries datagrams without this setting.
  if (int e = set_dont_fragment(socket.native_handle(), address.address().is_v6())) {
    TV_WARN(kFragTarget, "failed to disable IP fragmentation, error: {}", std::strerror(e));
  }
  return socket;
}

}  // namespace tarvonic::component::dialer
