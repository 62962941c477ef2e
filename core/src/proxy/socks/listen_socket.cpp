/*
 * Opens TCP listeners and UDP sockets with plain Linux calls, so that close-on-exec and
 * non-blocking mode are set as each descriptor is created, and then hands them to Asio. Until Asio
 * has taken such a descriptor, a small guard owns it and closes it on early returns.
 * accept_cloexec tries accept4 first and waits only when no connection is pending; it needs a
 * non-blocking acceptor, such as bind_tcp_listener returns.
 */
#include "proxy/socks/listen_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fstream>

#include "dravik-tracing/log.hpp"

namespace tarvonic::proxy::socks {

namespace asio = boost::asio;

namespace {

constexpr int kDefaultBacklog = 128;

// The kernel cuts a listen backlog down to somaxconn, so asking for that value gets the longest
// queue it allows; 128 stands in when the file can't be read or holds no positive number.
int listen_backlog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (in >> n && n > 0) return n;
  return kDefaultBacklog;
}

// Native address of an endpoint, for the plain system calls.
template <class Endpoint>
Endpoint to_endpoint(const SocketAddr& addr) {
  return Endpoint(addr.address(), addr.port());
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor closes nothing once another owner has the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Error sys_error() { return Error::from_errno(errno); }

}  // namespace

Result<tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& ex, const SocketAddr& addr) {
  auto ep = to_endpoint<tcp::endpoint>(addr);
  Fd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(sys_error());
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(sys_error());
  }
  if (::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return fail(sys_error());
  if (::listen(fd.get(), listen_backlog()) != 0) return fail(sys_error());
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(ep.protocol(), fd.get(), ec);
  if (ec) return fail(Error::from_code(ec));
  // Given up only after assign has succeeded: releasing earlier would leak the descriptor on
  // failure, and keeping it would close it under the acceptor.
  fd.release();
  return acceptor;
}

awaitable<Result<std::pair<tcp::socket, SocketAddr>>> accept_cloexec(
    tcp::acceptor& acceptor, const asio::any_io_executor& ex) {
  for (;;) {
    tcp::endpoint peer;
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(acceptor.native_handle(), peer.data(), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      peer.resize(len);
      tcp::socket socket(ex);
      boost::system::error_code ec;
      socket.assign(peer.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return fail(Error::from_code(ec));
      }
      co_return std::pair{std::move(socket), SocketAddr(peer.address(), peer.port())};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return fail(sys_error());
    if (errno == EINTR) continue;
    // Readiness is only a hint, since another accept may take the connection first; the loop then
    // meets EAGAIN again and waits once more.
    auto [ec] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::from_code(ec));
  }
}

Result<udp::socket> bind_udp_socket(const asio::any_io_executor& ex, const SocketAddr& addr) {
  auto ep = to_endpoint<udp::endpoint>(addr);
  Fd fd(::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(sys_error());
  // With this setting a datagram larger than the known path MTU fails to send instead of being
  // fragmented. If the option is refused, the socket is still used, with a warning.
  int dont_fragment = IP_PMTUDISC_DO;
  int rc = addr.address().is_v4() ? ::setsockopt(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER,
                                                 &dont_fragment, sizeof dont_fragment)
                                  : ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER,
                                                 &dont_fragment, sizeof dont_fragment);
  if (rc != 0) {
    TV_WARN("tarvonic::proxy::socks", "failed to disable IP fragmentation, error: {}",
            sys_error().text());
  }
  if (::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return fail(sys_error());
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(ep.protocol(), fd.get(), ec);
  if (ec) return fail(Error::from_code(ec));
  fd.release();
  return socket;
}

// Keeps the given order within each family: v4 a, v6 b, v4 c gives b, a, c with ipv6_first and a,
// c, b without.
std::vector<SocketAddr> bind_order(const std::vector<SocketAddr>& resolved, bool ipv6_first) {
  std::vector<SocketAddr> v4;
  std::vector<SocketAddr> v6;
  for (const auto& a : resolved) (a.address().is_v4() ? v4 : v6).push_back(a);
  auto& first = ipv6_first ? v6 : v4;
  auto& second = ipv6_first ? v4 : v6;
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace tarvonic::proxy::socks
