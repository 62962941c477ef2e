#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "context/workers.hpp"

namespace tarvonic::dispatcher {

inline constexpr std::string_view kTimedOutText = "timed out";
inline constexpr std::string_view kAbandonedText = "operation abandoned";

// Runs the operation that `make_op()` returns on a task of its own and waits at most `limit`
// for it. When the limit passes, or the waiting coroutine is cancelled, the operation is
// cancelled and left behind: the caller never waits for it to wind down, and a late result is
// dropped. `make_op` must own everything the operation uses, since it may outlive the caller.
template <class T, class MakeOp>
boost::asio::awaitable<Result<T>> run_with_deadline(std::chrono::steady_clock::duration limit,
                                                    const MakeOp& make_op) {
  namespace asio = boost::asio;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<T>)>;
  struct State {
    // A worker runs one thread, so the operation and its cancellation need no strand there.
    explicit State(asio::any_io_executor ex) : strand(serial_executor(ex)), done(ex, 1) {}
    asio::any_io_executor strand;
    Done done;
    asio::cancellation_signal cancel;  // used on the strand only
  };

  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  asio::co_spawn(
      state->strand,
      [state, make_op]() mutable -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        Result<T> result = co_await make_op();
        state->done.try_send(boost::system::error_code{}, std::move(result));
      },
      asio::bind_cancellation_slot(state->cancel.slot(), asio::detached));

  // Plain operations rather than coroutines in the race: nothing to start on the scheduler.
  asio::steady_timer timer(ex, limit);
  auto [order, rec, result, tec] =
      co_await asio::experimental::make_parallel_group(state->done.async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0 && !rec) co_return std::move(result);
  asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
  if (order[0] == 1 && !tec) {
    co_return fail(ErrorKind::TimedOut, std::string(kTimedOutText));
  }
  co_return fail(ErrorKind::Interrupted, std::string(kAbandonedText));
}

}  // namespace tarvonic::dispatcher
