#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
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
// most the idle limit. Its operations run on its executor, which runs one at a time.
class StreamAdapter {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = StreamAdapter;

  StreamAdapter(executor_type ex, outbound::ProxyStream& stream,
                std::chrono::steady_clock::duration idle_limit = kUpstreamIdleTimeout)
      : ex_(std::move(ex)), stream_(&stream), idle_limit_(idle_limit) {}
  StreamAdapter(StreamAdapter&&) = default;
  StreamAdapter& operator=(StreamAdapter&&) = default;
  // The watch's timer is stopped with the adapter; a wait under way ends with it.
  ~StreamAdapter() {
    if (watch_) watch_->timer.cancel();
  }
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

  // The idle limits of the read and the write under way, kept by one timer for the adapter's
  // whole life: an operation only notes its deadline, and the timer, armed once, looks again
  // when it fires, so a connection's many reads and writes cost no timer each. An operation past
  // its deadline is cancelled and its end waited for, so nothing it uses is left behind.
  struct Watch {
    explicit Watch(const executor_type& ex) : timer(ex) {}
    using Clock = std::chrono::steady_clock;
    boost::asio::steady_timer timer;
    bool armed = false;
    std::array<Clock::time_point, 2> deadline{Clock::time_point::max(), Clock::time_point::max()};
    std::array<bool, 2> timed_out{false, false};
    std::array<boost::asio::cancellation_signal, 2> cancel;
  };

  static void arm(const std::shared_ptr<Watch>& w, Watch::Clock::time_point at) {
    w->armed = true;
    w->timer.expires_at(at);
    w->timer.async_wait([w](const boost::system::error_code& ec) {
      w->armed = false;
      if (ec) return;
      const auto now = Watch::Clock::now();
      auto next = Watch::Clock::time_point::max();
      for (std::size_t k = 0; k < 2; ++k) {
        if (w->deadline[k] <= now) {
          w->deadline[k] = Watch::Clock::time_point::max();
          w->timed_out[k] = true;
          w->cancel[k].emit(boost::asio::cancellation_type::terminal);
        }
        next = std::min(next, w->deadline[k]);
      }
      if (next != Watch::Clock::time_point::max()) arm(w, next);
    });
  }

  template <class Handler, class Op>
  void start(Handler& handler, Op op, bool reading, std::size_t size) {
    // TLS asks for an empty read to run its handler as if posted: the stream is not called,
    // and the 0 it gets is no end of data.
    const bool eof_on_zero = reading && size != 0;
    const std::size_t k = reading ? 0 : 1;
    auto w = watch_;
    auto run = [](Op op) -> awaitable<Result<std::size_t>> { co_return co_await op(); };
    if (size != 0) {
      w->timed_out[k] = false;
      w->deadline[k] = Watch::Clock::now() + idle_limit_;
      if (!w->armed) arm(w, w->deadline[k]);
    }
    // The caller's cancellation reaches the operation, as the watch's own does.
    auto outer = boost::asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) {
      outer.assign([w, k](boost::asio::cancellation_type t) { w->cancel[k].emit(t); });
    }
    boost::asio::co_spawn(
        ex_, size == 0 ? nothing() : run(std::move(op)),
        boost::asio::bind_cancellation_slot(
            w->cancel[k].slot(), [this, w, k, size, eof_on_zero, outer, h = std::move(handler)](
                                     std::exception_ptr e, Result<std::size_t> r) mutable {
              if (outer.is_connected()) outer.clear();
              const bool timed_out = size != 0 && w->timed_out[k];
              if (size != 0) w->deadline[k] = Watch::Clock::time_point::max();
              boost::system::error_code ec;
              std::size_t n = 0;
              if (e) {
                ec = boost::asio::error::fault;
              } else if (timed_out) {
                last_error_ = Error(ErrorKind::TimedOut, kUpstreamIdleText);
                ec = boost::asio::error::timed_out;
              } else if (!r) {
                last_error_ = r.error();
                ec = r.error().kind() == ErrorKind::TimedOut ? boost::asio::error::timed_out
                                                             : boost::asio::error::connection_reset;
              } else if (*r == 0 && eof_on_zero) {
                ec = boost::asio::error::eof;
              } else {
                n = *r;
              }
              std::move(h)(ec, n);
            }));
  }

  executor_type ex_;
  outbound::ProxyStream* stream_;
  std::chrono::steady_clock::duration idle_limit_;
  std::optional<Error> last_error_;
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>(ex_);
};

}  // namespace tarvonic::inbound::http
