#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/listen_addr.hpp"
#include "common/error.hpp"
#include "component/dialer/dial_options.hpp"
#include "context/context.hpp"
#include "session/address.hpp"

namespace tarvonic::inbound::listener {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

inline constexpr const char* kResolvedEmptyAddress = "resolved empty address";
inline constexpr const char* kListenerTarget = "tarvonic::proxy::listener";

// What the listeners apply to every accepted connection. All of it is set on the listening
// socket, which its connections inherit; buffer sizes also on UDP relay sockets.
struct InboundSocketOptions {
  std::optional<std::chrono::seconds> keep_alive;
  bool no_delay = false;
  std::optional<std::uint32_t> send_buffer_size;
  std::optional<std::uint32_t> recv_buffer_size;
  bool fast_open = false;
};

// The dialer's listener settings for what the inbound options carry.
component::dialer::ListenOptions listen_options(const InboundSocketOptions& options);

// A listening TCP socket from the dialer's `bind_tcp_listener`, with the inbound options, those
// for the connections it accepts among them.
Result<tcp::acceptor> bind_tcp_listener(const boost::asio::any_io_executor& ex,
                                        const SocketAddr& addr,
                                        const InboundSocketOptions& options);

// One listening socket on `addr` for each of `workers`, among which the system spreads new
// connections, so that each is accepted on the worker that serves it. The first is bound as a
// lone listener is, without SO_REUSEPORT, so a port that any other socket holds fails as it
// always did; it then lets the others join it. Where one cannot join, fewer listeners serve.
Result<std::vector<tcp::acceptor>> bind_tcp_listeners(
    const std::vector<boost::asio::any_io_executor>& workers, const SocketAddr& addr,
    const InboundSocketOptions& options);

// Runs `accept_loop` for every listener at once, each on its listener's executor; the first to
// end stops the others, and its result is the result.
awaitable<Result<void>> run_per_listener(
    std::vector<tcp::acceptor>& listeners,
    const std::function<awaitable<Result<void>>(tcp::acceptor&)>& accept_loop);

// Where a connection accepted on `listener` is served: the listener's own worker when every
// worker has a listener, else the next worker of `ex`'s runtime.
boost::asio::any_io_executor serving_worker(tcp::acceptor& listener, std::size_t listeners,
                                            const boost::asio::any_io_executor& ex);

// A bound UDP socket from the dialer's `bind_udp_socket`, with the inbound options.
Result<udp::socket> bind_udp_socket(const boost::asio::any_io_executor& ex, const SocketAddr& addr,
                                    const InboundSocketOptions& options);

// What the listener's options ask of each accepted connection, set on the listening socket,
// which every connection it accepts inherits (no system call per connection): keep-alive probes
// after the keep-alive interval when one is set, and no-delay. The inbounds that take these
// connections relay bytes their clients already sized, so no-delay is on whatever `no_delay`
// says: Nagle's algorithm would hold a relayed small write back behind a delayed
// acknowledgement. Buffer sizes and fast open are set on the listening socket too. A refused
// option is logged at TRACE and the listener serves anyway.
void apply_accepted_options(tcp::acceptor& listener, const InboundSocketOptions& options);

// Waits for and accepts one connection, close-on-exec and non-blocking, on `ex`; it carries the
// options its listener was bound with.
awaitable<Result<std::pair<tcp::socket, SocketAddr>>> accept_cloexec(
    tcp::acceptor& acceptor, const boost::asio::any_io_executor& ex);

// The order a resolved listen name is tried in: one family after the other, the preferred one
// first, each in the resolver's order.
std::vector<SocketAddr> bind_order(const std::vector<SocketAddr>& resolved, bool ipv6_first);

// Binds a listen address: a socket address directly; a name resolved, then each address in
// bind order until one binds. Every address failing gives the last error.
template <class Socket>
awaitable<Result<Socket>> bind_listen_addr(
    const app::ServerAddr& listen, const Context& context,
    const std::function<Result<Socket>(const SocketAddr&)>& bind) {
  if (const auto* sa = std::get_if<SocketAddr>(&listen)) co_return bind(*sa);
  const auto& name = std::get<app::DomainAddr>(listen);
  auto resolved = co_await context.resolve(name.host, name.port);
  if (!resolved) co_return std::unexpected(resolved.error());
  auto order = bind_order(*resolved, context.ipv6_first());
  if (order.empty()) co_return fail(ErrorKind::Other, kResolvedEmptyAddress);
  std::optional<Error> last;
  for (const auto& addr : order) {
    auto bound = bind(addr);
    if (bound) co_return bound;
    last = bound.error();
  }
  co_return std::unexpected(*last);
}

}  // namespace tarvonic::inbound::listener
