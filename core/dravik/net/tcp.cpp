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
#include <expected>
#include <limits>

#include "dravik-tracing/log.hpp"
#include "dravik/net/adopt_socket.hpp"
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
  auto adopted = adopt_non_blocking<tcp::socket>(ex, target.protocol(), *fd);
  if (!adopted) return fail(adopted.error());
  tcp::socket s = std::move(*adopted);
  boost::system::error_code ec;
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

// Starts a connect on the non-blocking socket: true when it is done at once, false when it goes
// on and the socket turns writable once it ends.
std::expected<bool, boost::system::error_code> start_connect(tcp::socket& s,
                                                             const tcp::endpoint& target) {
  if (::connect(s.native_handle(), target.data(), static_cast<socklen_t>(target.size())) == 0) {
    return true;
  }
  // An interrupted connect goes on in the background, as one in progress does.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return std::unexpected(boost::system::error_code(errno, asio::error::get_system_category()));
}

// How a connect that went on ended, once epoll has said the socket is writable (which a TCP
// socket only is once its handshake is over): its pending error, none when it connected.
boost::system::error_code connect_outcome(tcp::socket& s) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  return boost::system::error_code(error, asio::error::get_system_category());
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
  if (auto started = start_connect(*s, target); !started) {
    co_return fail(Error::from_code(started.error()));
  } else if (!*started) {
    // Plain operations rather than coroutines: a cancellation reaches the wait itself, and
    // nothing in the group can throw.
    asio::steady_timer timer(ex, connect_limit(options));
    auto connected = s->async_wait(tcp::socket::wait_write, asio::deferred);
    auto expiry = timer.async_wait(asio::deferred);
    auto [order, wec, tec] =
        co_await asio::experimental::make_parallel_group(std::move(connected), std::move(expiry))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1 && !tec) {
      co_return fail(ErrorKind::TimedOut, std::string(kind_name(ErrorKind::TimedOut)));
    }
    if (wec) co_return fail(Error::from_code(wec));
    if (auto ec = connect_outcome(*s)) co_return fail(Error::from_code(ec));
  }
  if (auto r = apply_tcp_options(*s, options); !r) co_return fail(r.error());
  co_return std::move(*s);
}

}  // namespace tarvonic::net
