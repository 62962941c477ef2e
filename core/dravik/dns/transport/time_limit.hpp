#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/error.hpp"

namespace tarvonic::dns::transport {

// Deadlines past this are cut to it, so a huge limit cannot overflow the clock.
inline constexpr std::chrono::seconds kMaxLimit{946'080'000};  // thirty years of 365 days

inline std::chrono::nanoseconds capped_limit(std::chrono::nanoseconds limit) {
  return limit > kMaxLimit ? std::chrono::nanoseconds(kMaxLimit) : limit;
}

// The duration as a short text: "5s", "2.5s", "300ms", "1.5µs", "20ns".
std::string duration_text(std::chrono::nanoseconds d);

// Turns off Asio's throwing of a cancellation at the next co_await for the coroutine thread that
// `body` runs on (a co_spawn makes one), so that a cancelled body ends by its normal error path.
// Asio records a cancellation that arrives while nothing waits (the last operation done, its
// handler still queued) and delivers it to nothing; without the throw only a check sees it, so
// every wait in such a body is made with `use_checked`.
template <class T>
boost::asio::awaitable<T> quiet_on_cancel(boost::asio::awaitable<T> body) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(body);
}

// Completion token of the waits in an exchange: as `as_tuple(use_awaitable)`, but a wait begun
// after its coroutine was cancelled ends at once with operation_aborted.
struct UseChecked {};
inline constexpr UseChecked use_checked{};

// An exception that escaped a body, as an error value.
Error escaped_error(const std::exception_ptr& e);

namespace detail {

// Passes a cancellation on to the body's own signal.
struct ForwardCancel {
  boost::asio::cancellation_signal* to;
  void operator()(boost::asio::cancellation_type_t type) const { to->emit(type); }
};

// The body on a coroutine thread of its own that listens to `stop` alone.
template <class T>
auto body_under(boost::asio::any_io_executor ex, boost::asio::awaitable<Result<T>> body,
                boost::asio::cancellation_signal& stop) {
  namespace asio = boost::asio;
  // A deferred operation must be copyable, an awaitable is not: the body is shared until its
  // one start.
  auto inner = std::make_shared<asio::awaitable<Result<T>>>(quiet_on_cancel(std::move(body)));
  return asio::async_initiate<const asio::deferred_t&, void(std::exception_ptr, Result<T>)>(
      [&stop, ex, inner](auto handler) {
        asio::co_spawn(ex, std::move(*inner),
                       asio::bind_cancellation_slot(stop.slot(), std::move(handler)));
      },
      asio::deferred);
}

// The wait for `deadline`, which no signal cancels: a cancellation of it goes on to `stop`.
inline auto deadline_passing_on(boost::asio::steady_timer& deadline,
                                boost::asio::cancellation_signal& stop) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::deferred_t&, void(boost::system::error_code)>(
      [&deadline, &stop](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<ForwardCancel>(&stop);
        deadline.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
      },
      asio::deferred);
}

// The group under a limit never cancels by itself. The body's end stops the timer; the deadline
// cancels the body once more, which bounds it even when an earlier cancellation went astray.
struct SettleLimit {
  boost::asio::steady_timer* deadline;
  boost::asio::cancellation_signal* stop;

  template <class R>
  boost::asio::cancellation_type_t operator()(const std::exception_ptr&, const R&) const {
    deadline->cancel();
    return boost::asio::cancellation_type::none;
  }
  boost::asio::cancellation_type_t operator()(const boost::system::error_code& ec) const {
    if (!ec) stop->emit(boost::asio::cancellation_type::terminal);
    return boost::asio::cancellation_type::none;
  }
};

}  // namespace detail

// `body`'s result, or nullopt when `limit` passed first; the body is then cancelled (closing
// whatever it opened) and waited for. A body that completes before the timer is reported wins.
// A cancellation of the caller goes on to the body and leaves the timer running, so the limit
// holds even for a body that lets the cancellation go by.
template <class T>
boost::asio::awaitable<std::optional<Result<T>>> run_with_limit(
    boost::asio::awaitable<Result<T>> body, std::chrono::nanoseconds limit) {
  namespace asio = boost::asio;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return std::optional<Result<T>>(
        fail(Error::from_code(boost::system::error_code(asio::error::operation_aborted))));
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, capped_limit(limit));
  asio::cancellation_signal stop;
  auto group = asio::experimental::make_parallel_group(
      detail::body_under(ex, std::move(body), stop), detail::deadline_passing_on(deadline, stop));
  detail::SettleLimit settle{&deadline, &stop};
  auto [order, body_error, result, deadline_ec] = co_await group.async_wait(settle, asio::deferred);
  (void)deadline_ec;
  if (order[0] != 0) co_return std::nullopt;
  if (body_error) co_return std::optional<Result<T>>(fail(escaped_error(body_error)));
  co_return std::optional<Result<T>>(std::move(result));
}

}  // namespace tarvonic::dns::transport

namespace boost::asio {

// The check behind `use_checked`: the wait starts only when no cancellation was recorded.
template <class... Ts>
class async_result<tarvonic::dns::transport::UseChecked, void(boost::system::error_code, Ts...)> {
 public:
  using return_type = awaitable<std::tuple<boost::system::error_code, Ts...>>;

  template <class Initiation, class... Args>
  static return_type initiate(Initiation initiation, tarvonic::dns::transport::UseChecked,
                              Args... args) {
    auto state = co_await this_coro::cancellation_state;
    if (state.cancelled() != cancellation_type::none) {
      co_return std::tuple<boost::system::error_code, Ts...>(error::operation_aborted, Ts{}...);
    }
    const auto token = as_tuple(use_awaitable);
    co_return co_await async_initiate<decltype(token), void(boost::system::error_code, Ts...)>(
        std::move(initiation), token, std::move(args)...);
  }
};

}  // namespace boost::asio
