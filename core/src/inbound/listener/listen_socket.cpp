/*
 * Opens listening sockets with the inbound options and takes connections from them.
 * bind_tcp_listeners tries for one acceptor per worker on a shared port and settles for fewer,
 * run_per_listener runs an accept loop on each, accept_cloexec waits for one connection, and
 * serving_worker picks the executor to serve it. The loops hold references into the listener
 * vector, so it must neither go away nor grow while they run.
 */
#include "inbound/listener/listen_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "component/dialer/listener.hpp"
#include "context/workers.hpp"
#include "dravik-tracing/log.hpp"
#include "dravik/net/adopt_socket.hpp"

namespace tarvonic::inbound::listener {

namespace asio = boost::asio;

component::dialer::ListenOptions listen_options(const InboundSocketOptions& options) {
  component::dialer::ListenOptions listen;
  // Without a keep-alive setting the default in ListenOptions stands.
  if (options.keep_alive) listen.keepalive = *options.keep_alive;
  listen.nodelay = options.no_delay;
  listen.send_buffer_size = options.send_buffer_size;
  listen.recv_buffer_size = options.recv_buffer_size;
  listen.fastopen = options.fast_open;
  return listen;
}

Result<tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& ex, const SocketAddr& addr,
                                        const InboundSocketOptions& options) {
  auto bound = component::dialer::bind_tcp_listener(ex, addr, listen_options(options));
  if (!bound) return fail(bound.error());
  apply_accepted_options(bound->acceptor, options);
  return std::move(bound->acceptor);
}

// workers must not be empty, as the first one is used unasked. Only a failure to bind the first
// listener is an error; later trouble just means fewer listeners than workers.
Result<std::vector<tcp::acceptor>> bind_tcp_listeners(
    const std::vector<asio::any_io_executor>& workers, const SocketAddr& addr,
    const InboundSocketOptions& options) {
  std::vector<tcp::acceptor> listeners;
  auto first = bind_tcp_listener(workers.front(), addr, options);
  if (!first) return fail(first.error());
  listeners.push_back(std::move(*first));
  if (workers.size() == 1) return listeners;
  const int on = 1;
  boost::system::error_code ec;
  const auto local = listeners.front().local_endpoint(ec);
  // Linux lets sockets share a port only if each has SO_REUSEPORT, so the first one needs it
  // before the others bind.
  if (ec || ::setsockopt(listeners.front().native_handle(), SOL_SOCKET, SO_REUSEPORT, &on,
                         sizeof on) != 0) {
    TV_DEBUG(kListenerTarget, "one listener for all workers: {}",
             ec ? ec.message() : std::strerror(errno));
    return listeners;
  }
  // The port the first one got, also when the address asked for any.
  const SocketAddr bound(local.address(), local.port());
  auto join = listen_options(options);
  join.reuse_port = true;
  for (std::size_t i = 1; i < workers.size(); ++i) {
    auto joined = component::dialer::bind_tcp_listener(workers[i], bound, join);
    if (!joined) {
      TV_DEBUG(kListenerTarget, "{} listeners for {} workers: {}", listeners.size(), workers.size(),
               joined.error().text());
      // Keeps what has been bound so far: if the third of four workers fails, two listeners are
      // returned.
      break;
    }
    apply_accepted_options(joined->acceptor, options);
    listeners.push_back(std::move(joined->acceptor));
  }
  return listeners;
}

awaitable<Result<void>> run_per_listener(
    std::vector<tcp::acceptor>& listeners,
    const std::function<awaitable<Result<void>>(tcp::acceptor&)>& accept_loop) {
  if (listeners.size() == 1) co_return co_await accept_loop(listeners.front());
  using Loop = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(),
                                       std::declval<awaitable<Result<void>>>(), asio::deferred));
  std::vector<Loop> loops;
  for (auto& l : listeners) {
    // Deferred, so no loop starts yet; the parallel group launches them, each on the executor of
    // its own listener.
    loops.push_back(asio::co_spawn(l.get_executor(), accept_loop(l), asio::deferred));
  }
  // When one loop ends, wait_for_one cancels the others, and the group resumes here only after all
  // have finished, so none still uses a listener.
  auto [order, failures, results] =
      co_await asio::experimental::make_parallel_group(std::move(loops))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order lists the loops as they completed. If loop 2 ended first, its exception or result is the
  // one passed on, and those of the cancelled loops are dropped.
  const std::size_t first = order.front();
  if (failures[first]) std::rethrow_exception(failures[first]);
  co_return std::move(results[first]);
}

// With several listeners the kernel has already spread the connections, so each stays on the
// worker that accepted it; a single listener hands them out through next_worker.
asio::any_io_executor serving_worker(tcp::acceptor& listener, std::size_t listeners,
                                     const asio::any_io_executor& ex) {
  return listeners > 1 ? listener.get_executor() : next_worker(ex);
}

Result<udp::socket> bind_udp_socket(const asio::any_io_executor& ex, const SocketAddr& addr,
                                    const InboundSocketOptions& options) {
  return component::dialer::bind_udp_socket(ex, addr, listen_options(options));
}

// Accepted sockets inherit these options from the listening one on Linux, so they need no calls
// per connection. A failure is only logged, since connections work without them.
void apply_accepted_options(tcp::acceptor& listener, const InboundSocketOptions& options) {
  const int fd = listener.native_handle();
  const int nodelay = 1;
  bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay) == 0;
  if (options.keep_alive) {
    const int on = 1;
    // TCP_KEEPIDLE refuses values below 1, so a setting of 0 becomes 1.
    const int idle = std::max(1, static_cast<int>(options.keep_alive->count()));
    // The call stands before "&& ok", so it is made even if an earlier option failed.
    ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 && ok;
    ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 && ok;
  }
  if (!ok) {
    TV_TRACE(kListenerTarget, "failed to set keep-alive or no-delay on a listening socket: {}",
             std::strerror(errno));
  }
}

// Accepts first and waits only if nothing is queued. The listening socket must be non-blocking, or
// accept4 would hold up the whole thread. The flags take effect with the accept itself, leaving no
// moment in which a child process started elsewhere could inherit the descriptor.
awaitable<Result<std::pair<tcp::socket, SocketAddr>>> accept_cloexec(
    tcp::acceptor& acceptor, const asio::any_io_executor& ex) {
  for (;;) {
    tcp::endpoint peer;
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(acceptor.native_handle(), peer.data(), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // accept4 has set len to the real address size; the peer's family, and with it the protocol
      // used below, comes from what it wrote.
      peer.resize(len);
      auto socket = net::adopt_non_blocking<tcp::socket>(ex, peer.protocol(), fd);
      if (!socket) co_return fail(socket.error());
      co_return std::pair{std::move(*socket), SocketAddr(peer.address(), peer.port())};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return fail(Error::from_errno(errno));
    }
    // An interrupted call is repeated at once; only an empty queue goes on to the wait.
    if (errno == EINTR) continue;
    // Readiness is no promise, as the connection may be gone by the time of the accept, so the
    // loop tries again and may wait once more.
    auto [ec] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::from_code(ec));
  }
}

// Groups by family and keeps the resolved order within each: v4 a, v6 b, v4 c with ipv6_first
// gives b, a, c. If one family is missing, the order stays as it was.
std::vector<SocketAddr> bind_order(const std::vector<SocketAddr>& resolved, bool ipv6_first) {
  std::vector<SocketAddr> v4;
  std::vector<SocketAddr> v6;
  for (const auto& a : resolved) (a.address().is_v4() ? v4 : v6).push_back(a);
  auto& first = ipv6_first ? v6 : v4;
  auto& second = ipv6_first ? v4 : v6;
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace tarvonic::inbound::listener
