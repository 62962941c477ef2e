#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace tarvonic::dns::transport {

// Deadlines past this are cut to it, so a huge limit cannot overflow the clock.
inline constexpr std::chrono::seconds kMaxLimit{946'080'000};  // thirty years of 365 days

inline std::chrono::nanoseconds capped_limit(std::chrono::nanoseconds limit) {
  return limit > kMaxLimit ? std::chrono::nanoseconds(kMaxLimit) : limit;
}

// The duration as a short text: "5s", "2.5s", "300ms", "1.5µs", "20ns".
std::string duration_text(std::chrono::nanoseconds d);

// Runs `body` on a thread of its own that reports cancellation through error codes, never by
// throwing, so the abandoned side of a race ends by its normal error path.
template <class T>
boost::asio::awaitable<T> quiet_on_cancel(boost::asio::awaitable<T> body) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(body);
}

// An exception that escaped a body, as an error value.
Error escaped_error(const std::exception_ptr& e);

// `body`'s result, or nullopt when `limit` passed first; the body is then cancelled (closing
// whatever it opened) and waited for. A body that completes before the timer is reported wins.
template <class T>
boost::asio::awaitable<std::optional<Result<T>>> run_with_limit(
    boost::asio::awaitable<Result<T>> body, std::chrono::nanoseconds limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(capped_limit(limit));
  auto [order, body_error, result, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, quiet_on_cancel(std::move(body)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)timer_ec;
  if (order[0] != 0) co_return std::nullopt;
  if (body_error) co_return std::optional<Result<T>>(fail(escaped_error(body_error)));
  co_return std::optional<Result<T>>(std::move(result));
}

}  // namespace tarvonic::dns::transport
