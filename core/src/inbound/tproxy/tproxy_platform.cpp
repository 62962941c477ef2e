/*
 * Finds out where redirected TCP connections and UDP datagrams were really headed, and sends UDP
 * replies that carry such a foreign address as their source. For TCP the answer is looked up once
 * the connection is accepted; for UDP it arrives with the datagram as a control message, which
 * bind_udp has asked the kernel for. Receiving and replying sockets come from one helper and
 * differ in that request. Addresses may pass through as IPv4 or IPv4-mapped, so comparisons and
 * sends bring them to one form first.
 */
#include "inbound/tproxy/tproxy_platform.hpp"

#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "inbound/listener/listen_socket.hpp"

namespace tarvonic::inbound::tproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// From linux/netfilter_ipv6/ip6_tables.h, which does not build as C++.
constexpr int kIp6SoOriginalDst = 80;

Error sys_error() { return Error::from_errno(errno); }

SocketAddr from_sockaddr(const sockaddr_storage& ss) {
  // Any family other than AF_INET6 is read as IPv4, so callers must pass one of these two.
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &a.sin6_addr, b.size());
    return SocketAddr(asio::ip::address_v6(b, a.sin6_scope_id), ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  return SocketAddr(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
}

// A transparent UDP socket: it may bind to and receive for addresses that are not local.
Result<common::UniqueFd> transparent_udp(const SocketAddr& addr, bool want_original_destination) {
  const bool v6 = addr.address().is_v6();
  common::UniqueFd fd(
      ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(sys_error());
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(sys_error());
  }
  // Must come before bind, which otherwise refuses a non-local address. The kernel grants the
  // option to privileged processes, so the added context tells this failure from the others.
  if (::setsockopt(fd.get(), SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0) {
    return fail(sys_error().context("IP_TRANSPARENT"));
  }
  if (v6 && ::setsockopt(fd.get(), SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) != 0) {
    return fail(sys_error().context("IPV6_TRANSPARENT"));
  }
  if (want_original_destination) {
    // An IPv6 socket asks for both kinds, because IPv4 datagrams that reach it carry the IPv4
    // control message.
    if (::setsockopt(fd.get(), SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) != 0) {
      return fail(sys_error());
    }
    if (v6 && ::setsockopt(fd.get(), SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) != 0) {
      return fail(sys_error());
    }
  }
  udp::endpoint ep(addr.address(), addr.port());
  if (::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return fail(sys_error());
  return fd;
}

}  // namespace

SocketAddr to_v6_form(const SocketAddr& addr) {
  if (addr.address().is_v4()) {
    return SocketAddr(asio::ip::make_address_v6(asio::ip::v4_mapped, addr.address().to_v4()),
                      addr.port());
  }
  return addr;
}

Result<std::vector<tcp::acceptor>> TproxyPlatform::listen_tcp(
    const std::vector<asio::any_io_executor>& workers, const SocketAddr& addr,
    const listener::InboundSocketOptions& options) {
  return listener::bind_tcp_listeners(workers, addr, options);
}

Result<SocketAddr> TproxyPlatform::tcp_destination(const tcp::socket& stream) {
  const int fd = const_cast<tcp::socket&>(stream).native_handle();
  sockaddr_storage ss{};
  // getsockopt reads len as the space offered and writes back what it used, so it is set again
  // before the IPv6 lookup.
  socklen_t len = sizeof(sockaddr_in);
  // An IPv4 connection on an IPv6 socket is tracked as IPv4: that lookup first.
  bool found = ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len) == 0;
  if (!found) {
    len = sizeof(sockaddr_in6);
    found = ::getsockopt(fd, SOL_IPV6, kIp6SoOriginalDst, &ss, &len) == 0;
  }
  if (!found) return fail(ErrorKind::NotFound, std::string(kNotRedirected));
  SocketAddr original = from_sockaddr(ss);
  boost::system::error_code ec;
  auto local = stream.local_endpoint(ec);
  if (ec) return fail(Error::from_code(ec));
  // Connection tracking knows every connection; one that was not redirected went to us.
  if (unmap_v4(original) == unmap_v4(SocketAddr(local.address(), local.port()))) {
    return fail(ErrorKind::NotFound, std::string(kNotRedirected));
  }
  return original;
}

Result<udp::socket> TproxyPlatform::bind_udp(const asio::any_io_executor& ex,
                                             const SocketAddr& addr) {
  auto fd = transparent_udp(addr, true);
  if (!fd) return std::unexpected(fd.error());
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(addr.address().is_v6() ? udp::v6() : udp::v4(), fd->get(), ec);
  if (ec) return fail(Error::from_code(ec));
  // The asio socket owns the descriptor once assign has succeeded. Releasing earlier would leak it
  // on failure, and not releasing would close it twice.
  fd->release();
  return socket;
}

asio::awaitable<Result<RedirectedDatagram>> TproxyPlatform::recv_udp(udp::socket& socket,
                                                                     std::span<std::uint8_t> buf) {
  for (;;) {
    // Everything is rebuilt for each attempt, since recvmsg overwrites the name and control
    // lengths in msg.
    sockaddr_storage from{};
    alignas(cmsghdr) char control[256];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Reads first and waits only when the queue is empty. A result of 0 is an empty datagram, not
    // an end of stream, and is passed on as one.
    ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(sys_error());
      auto [ec] =
          co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail(Error::from_code(ec));
      continue;
    }
    RedirectedDatagram d;
    d.len = static_cast<std::size_t>(n);
    d.client = from_sockaddr(from);
    bool found = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
        sockaddr_storage dst{};
        // cmsg_len counts the header too. On a 64-bit system an IPv4 address gives 32 - 16 = 16
        // bytes to copy, and the limit keeps a longer message inside dst.
        std::memcpy(&dst, CMSG_DATA(c),
                    std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), sizeof dst));
        d.destination = from_sockaddr(dst);
        found = true;
      }
    }
    if (!found) co_return fail(ErrorKind::NotFound, std::string(kNoOriginalDestination));
    co_return d;
  }
}

Result<common::UniqueFd> TproxyPlatform::bind_udp_reply(const SocketAddr& source) {
  return transparent_udp(unmap_v4(source), false);
}

Result<void> TproxyPlatform::send_udp_reply(const common::UniqueFd& socket,
                                            std::span<const std::uint8_t> payload,
                                            const SocketAddr& client) {
  // The socket's family decides the form of the client's address.
  sockaddr_storage own{};
  socklen_t own_len = sizeof own;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&own), &own_len) != 0) {
    return fail(sys_error());
  }
  SocketAddr to = own.ss_family == AF_INET6 ? to_v6_form(client) : unmap_v4(client);
  if (own.ss_family == AF_INET && !to.address().is_v4()) {
    return fail(ErrorKind::InvalidInput, "an IPv4 reply cannot reach an IPv6 client");
  }
  udp::endpoint ep(to.address(), to.port());
  ssize_t n = ::sendto(socket.get(), payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       ep.data(), static_cast<socklen_t>(ep.size()));
  if (n < 0) return fail(sys_error());
  return {};
}

}  // namespace tarvonic::inbound::tproxy
