/*
 * Carries reads, writes and shutdown of one TLS socket so that they cannot touch the TLS state at
 * the same time. Each of the three public calls first looks at the caller's executor: on the
 * stream's own single-threaded worker it runs the matching `_on_strand` coroutine in place,
 * otherwise it spawns that coroutine on the strand and waits for it. The `_on_strand` methods do
 * the socket work and must not be called any other way.
 */
#include "outbound/trojanx/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "context/workers.hpp"
#include "outbound/tls/received_records.hpp"

namespace tarvonic::outbound::trojanx {

namespace asio = boost::asio;

TlsProxyStream::TlsProxyStream(TlsSocketStream stream)
    : strand_(asio::make_strand(stream.get_executor())),
      one_thread_(on_worker(stream.get_executor())),
      stream_(std::move(stream)) {}

// A caller on the stream's own worker is its only thread: the strand would add a hop and no
// order that the thread does not already give.
bool TlsProxyStream::direct(const asio::any_io_executor& caller) const {
  // Both conditions are needed: the same context alone could still be run by several threads, and
  // a one-thread context helps only if the caller is on that very one. Contexts are compared by
  // address.
  return one_thread_ && &asio::query(caller, asio::execution::context) ==
                            &asio::query(strand_.get_inner_executor(), asio::execution::context);
}

awaitable<Result<std::size_t>> TlsProxyStream::read(std::span<std::uint8_t> buf) {
  const auto caller = co_await asio::this_coro::executor;
  if (direct(caller)) co_return co_await read_on_strand(buf);
  co_return co_await asio::co_spawn(strand_, read_on_strand(buf), asio::use_awaitable);
}

awaitable<Result<std::size_t>> TlsProxyStream::write(std::span<const std::uint8_t> buf) {
  const auto caller = co_await asio::this_coro::executor;
  if (direct(caller)) co_return co_await write_on_strand(buf);
  co_return co_await asio::co_spawn(strand_, write_on_strand(buf), asio::use_awaitable);
}

// This class keeps no write buffer of its own, so there is nothing to push out.
awaitable<Result<void>> TlsProxyStream::flush() { co_return Result<void>{}; }

awaitable<Result<void>> TlsProxyStream::shutdown() {
  const auto caller = co_await asio::this_coro::executor;
  if (direct(caller)) co_return co_await shutdown_on_strand();
  co_return co_await asio::co_spawn(strand_, shutdown_on_strand(), asio::use_awaitable);
}

awaitable<Result<std::size_t>> TlsProxyStream::read_on_strand(std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
  if (ec) co_return fail(Error::from_code(ec));
  // Data that is already at hand goes into the space behind the first n bytes, saving another
  // round through the event loop. With a 32768-byte buffer and n = 16384, take_received gets the
  // remaining 16384.
  co_return n + tls::take_received(stream_.native_handle(), buf.subspan(n));
}

awaitable<Result<std::size_t>> TlsProxyStream::write_on_strand(std::span<const std::uint8_t> buf) {
  auto [ec, n] = co_await stream_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_code(ec));
  // May be less than buf.size(), so a caller that needs everything sent has to loop.
  co_return n;
}

awaitable<Result<void>> TlsProxyStream::shutdown_on_strand() {
  boost::system::error_code ec;
  // Acts on the TCP socket beneath the TLS layer and closes only its sending direction, so the
  // peer's remaining data can still be read.
  stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return fail(Error::from_code(ec));
  co_return Result<void>{};
}

}  // namespace tarvonic::outbound::trojanx
