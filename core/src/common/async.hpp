#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace tarvonic::common {

// The runtime under a caller's strand: tasks started from it must not be tied to that strand,
// since they outlive the caller or must run beside it.
inline boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& ex) {
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

// Whether the running task has been asked to stop. A cancellation that came while the task was
// not waiting on an operation of its own would not reach a wait that starts later.
inline boost::asio::awaitable<bool> cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace tarvonic::common
