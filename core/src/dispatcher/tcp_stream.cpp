/*
 * Adapts an accepted TCP socket to the stream interface. Each read or write is one partial socket
 * operation, so a caller that needs a whole buffer moved has to loop, and socket failures come
 * back as a failed Result.
 */
#include "dispatcher/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvonic::dispatcher {

namespace asio = boost::asio;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}

proxy::awaitable<Result<std::size_t>> TcpStream::read(std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
  // The peer's orderly end becomes a successful count of 0, which tells it apart from a reset. An
  // empty buffer gives 0 too.
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(Error::from_code(ec));
  co_return n;
}

proxy::awaitable<Result<std::size_t>> TcpStream::write(std::span<const std::uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(buf.data(), buf.size()), kAwait);
  if (ec) co_return fail(Error::from_code(ec));
  co_return n;
}

// Writes go straight to the socket; there is nothing to flush.
proxy::awaitable<Result<void>> TcpStream::flush() { co_return Result<void>{}; }

proxy::awaitable<Result<void>> TcpStream::shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return fail(Error::from_code(ec));
  co_return Result<void>{};
}

}  // namespace tarvonic::dispatcher
