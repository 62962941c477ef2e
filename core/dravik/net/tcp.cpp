#include "dravik/net/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <limits>

#include "dravik-tracing/log.hpp"
#include "dravik/net/sys.hpp"

namespace tarvonic::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTcpTarget = "dravik::net::tcp";
constexpr auto kMaxLimit = std::chrono::seconds(946'080'000);  // thirty years of 365 days

Result<void> set_opt(tcp::socket& s, int level, int option, int value) {
  if (int e = set_int_option(s.native_handle(), level, option, value)) {
    return fail(Error::from_errno(e));
  }
  return {};
}

Result<void> apply_tcp_options(tcp::socket& s, const SocketOptions& options) {
  if (options.no_delay) {
    if (auto r = set_opt(s, IPPROTO_TCP, TCP_NODELAY, 1); !r) return r;
  }
  if (options.keep_alive) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*options.keep_alive).count();
    int value = static_cast<int>(std::min<std::int64_t>(secs, std::numeric_limits<int>::max()));
    if (auto r = set_opt(s, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
    if (auto r = set_opt(s, IPPROTO_TCP, TCP_KEEPIDLE, value); !r) return r;
    if (auto r = set_opt(s, IPPROTO_TCP, TCP_KEEPINTVL, value); !r) return r;
  }
  return {};
}

// A close-on-exec socket of the target's family, tied to the interface and bound as configured.
Result<tcp::socket> open_for(const asio::any_io_executor& ex, const tcp::endpoint& target,
                             const SocketOptions& options) {
  Family family = target.address().is_v4() ? Family::V4 : Family::V6;
  auto fd = open_socket(family, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.assign(target.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return fail(Error::from_code(ec));
  }
  std::optional<std::string> name;
  if (options.interface) name = options.interface->get();
  if (name) {
    if (auto r = bind_to_interface(s.native_handle(), *name, family); !r) return fail(r.error());
  }
  if (options.bind_addr && options.bind_addr->is_v4() == target.address().is_v4()) {
    s.bind(tcp::endpoint(*options.bind_addr, 0), ec);
    if (ec) return fail(Error::from_code(ec));
  }
  if (options.fast_open) {
    if (auto r = set_opt(s, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1); !r) {
      TV_WARN(kTcpTarget, "set TCP_FASTOPEN_CONNECT error: {}", r.error().text());
    }
  }
  return s;
}

}  // namespace

std::chrono::nanoseconds connect_limit(const SocketOptions& options) {
  auto limit = options.connect_timeout.value_or(kDefaultConnectTimeout);
  if (limit > kMaxLimit) return kMaxLimit;
  return limit;
}

asio::awaitable<Result<tcp::socket>> connect_tcp(tcp::endpoint target,
                                                 const SocketOptions& options) {
  // A cancellation that came while the caller waited for nothing is only recorded; the next
  // co_await would throw it through the caller's coroutines, so it ends the connect here.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return fail(Error::from_code(boost::system::error_code(asio::error::operation_aborted)));
  }
  auto ex = co_await asio::this_coro::executor;
  auto s = open_for(ex, target, options);
  if (!s) co_return fail(s.error());
  // Plain operations rather than coroutines: a cancellation reaches the connect itself, and
  // nothing in the group can throw.
  asio::steady_timer timer(ex, connect_limit(options));
  auto connect = s->async_connect(target, asio::deferred);
  auto expiry = timer.async_wait(asio::deferred);
  auto [order, cec, tec] =
      co_await asio::experimental::make_parallel_group(std::move(connect), std::move(expiry))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 1 && !tec) {
    co_return fail(ErrorKind::TimedOut, std::string(kind_name(ErrorKind::TimedOut)));
  }
  if (cec) co_return fail(Error::from_code(cec));
  if (auto r = apply_tcp_options(*s, options); !r) co_return fail(r.error());
  co_return std::move(*s);
}

}  // namespace tarvonic::net
