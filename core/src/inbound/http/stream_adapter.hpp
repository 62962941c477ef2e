#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "outbound/outbound.hpp"

namespace tarvonic::inbound::http {

using boost::asio::awaitable;

// An upstream that sends or takes nothing for this long is given up.
inline constexpr std::chrono::seconds kUpstreamIdleTimeout{120};
inline constexpr const char* kUpstreamIdleText = "upstream idle timed out";

// Lets the HTTP and TLS libraries read and write one of the core's streams. Failures become
// I/O error codes; the core's own error is kept for the log. Every read and write waits at
// most the idle limit.
class StreamAdapter {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = StreamAdapter;

  StreamAdapter(executor_type ex, outbound::ProxyStream& stream,
                std::chrono::steady_clock::duration idle_limit = kUpstreamIdleTimeout)
      : ex_(std::move(ex)), stream_(&stream), idle_limit_(idle_limit) {}
  executor_type get_executor() const { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  const std::optional<Error>& last_error() const { return last_error_; }
  // The stream itself, for a caller that bounds its own reads.
  outbound::ProxyStream& stream() const { return *stream_; }
  std::chrono::steady_clock::duration idle_limit() const { return idle_limit_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return initiate<true>(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return initiate<false>(buffers, std::forward<Token>(token));
  }

 private:
  // A read fills the first buffer of a sequence only: the libraries pass one at a time. A write
  // of several small buffers, as a message head comes out of the HTTP library, leaves in one
  // write, copied together: one write of each piece would cost a system call and, on a socket
  // without Nagle's algorithm, a packet apiece.
  template <bool Reading, class Buffers, class Token>
  auto initiate(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          auto b = *boost::asio::buffer_sequence_begin(bufs);
          if constexpr (Reading) {
            auto op = [this, b]() -> awaitable<Result<std::size_t>> {
              return stream_->read(std::span(static_cast<std::uint8_t*>(b.data()), b.size()));
            };
            start(handler, std::move(op), true, b.size());
          } else {
            std::vector<std::uint8_t> gathered = gather(bufs);
            const std::size_t size = gathered.empty() ? b.size() : gathered.size();
            auto op = [this, b,
                       gathered = std::move(gathered)]() -> awaitable<Result<std::size_t>> {
              if (gathered.empty()) {
                co_return co_await stream_->write(
                    std::span(static_cast<const std::uint8_t*>(b.data()), b.size()));
              }
              co_return co_await stream_->write(gathered);
            };
            start(handler, std::move(op), false, size);
          }
        },
        token, buffers);
  }

  // The leading buffers of a sequence copied together, as many as fit in kGatherLimit bytes;
  // empty when that is one buffer or none, which then goes as it is, uncopied.
  template <class Buffers>
  static std::vector<std::uint8_t> gather(const Buffers& bufs) {
    std::vector<std::uint8_t> out;
    std::size_t count = 0;
    std::size_t total = 0;
    const auto end = boost::asio::buffer_sequence_end(bufs);
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != end; ++it) {
      boost::asio::const_buffer b = *it;
      if (total + b.size() > kGatherLimit) break;
      total += b.size();
      ++count;
    }
    if (count < 2) return out;
    out.reserve(total);
    auto it = boost::asio::buffer_sequence_begin(bufs);
    for (std::size_t i = 0; i < count; ++i, ++it) {
      boost::asio::const_buffer b = *it;
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      out.insert(out.end(), p, p + b.size());
    }
    return out;
  }

  static constexpr std::size_t kGatherLimit = 16 * 1024;

  static awaitable<Result<std::size_t>> nothing() { co_return std::size_t{0}; }

  // The operation against a timer; the loser is cancelled and waited for, so nothing that the
  // operation uses is left behind.
  template <class Op>
  awaitable<Result<std::size_t>> bounded(Op op) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(ex_, idle_limit_);
    auto first =
        co_await (op() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (first.index() == 1) co_return fail(ErrorKind::TimedOut, kUpstreamIdleText);
    co_return std::move(std::get<0>(first));
  }

  template <class Handler, class Op>
  void start(Handler& handler, Op op, bool reading, std::size_t size) {
    // TLS asks for an empty read to run its handler as if posted: the stream is not called,
    // and the 0 it gets is no end of data.
    const bool eof_on_zero = reading && size != 0;
    auto run = size == 0 ? nothing() : bounded(std::move(op));
    boost::asio::co_spawn(ex_, std::move(run),
                          [this, eof_on_zero, h = std::move(handler)](
                              std::exception_ptr e, Result<std::size_t> r) mutable {
                            boost::system::error_code ec;
                            std::size_t n = 0;
                            if (e) {
                              ec = boost::asio::error::fault;
                            } else if (!r) {
                              last_error_ = r.error();
                              ec = r.error().kind() == ErrorKind::TimedOut
                                       ? boost::asio::error::timed_out
                                       : boost::asio::error::connection_reset;
                            } else if (*r == 0 && eof_on_zero) {
                              ec = boost::asio::error::eof;
                            } else {
                              n = *r;
                            }
                            std::move(h)(ec, n);
                          });
  }

  executor_type ex_;
  outbound::ProxyStream* stream_;
  std::chrono::steady_clock::duration idle_limit_;
  std::optional<Error> last_error_;
};

}  // namespace tarvonic::inbound::http
