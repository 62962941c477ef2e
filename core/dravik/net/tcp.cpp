#include "dravik/net/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  if (::setsockopt(s.native_handle(), level, option, &value, sizeof(value)) != 0) {
    return fail(Error::from_errno(errno));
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

asio::awaitable<Result<tcp::socket>> attempt(tcp::endpoint target, const SocketOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  Family family = target.address().is_v4() ? Family::V4 : Family::V6;
  auto fd = open_socket(family, SOCK_STREAM);
  if (!fd) co_return fail(fd.error());
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.assign(target.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return fail(Error::from_code(ec));
  }
  std::optional<std::string> name;
  if (options.interface) name = options.interface->get();
  if (name) {
    if (auto r = bind_to_interface(s.native_handle(), *name, family); !r) co_return fail(r.error());
  }
  if (options.bind_addr && options.bind_addr->is_v4() == target.address().is_v4()) {
    s.bind(tcp::endpoint(*options.bind_addr, 0), ec);
    if (ec) co_return fail(Error::from_code(ec));
  }
  if (options.fast_open) {
    if (auto r = set_opt(s, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1); !r) {
      TV_WARN(kTcpTarget, "set TCP_FASTOPEN_CONNECT error: {}", r.error().text());
    }
  }
  auto [cec] = co_await s.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fail(Error::from_code(cec));
  if (auto r = apply_tcp_options(s, options); !r) co_return fail(r.error());
  co_return std::move(s);
}

}  // namespace

std::chrono::nanoseconds connect_limit(const SocketOptions& options) {
  auto limit = options.connect_timeout.value_or(kDefaultConnectTimeout);
  if (limit > kMaxLimit) return kMaxLimit;
  return limit;
}

asio::awaitable<Result<tcp::socket>> connect_tcp(tcp::endpoint target,
                                                 const SocketOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, connect_limit(options));
  auto result =
      co_await (attempt(target, options) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1)
    co_return fail(ErrorKind::TimedOut, std::string(kind_name(ErrorKind::TimedOut)));
  co_return std::move(std::get<0>(result));
}

}  // namespace tarvonic::net
