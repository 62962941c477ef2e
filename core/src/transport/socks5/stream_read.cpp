/*
 * Repeats partial reads, shrinking the span each time, until the buffer is full or the stream
 * fails.
 */
#include "transport/socks5/stream_read.hpp"

namespace tarvonic::transport {

boost::asio::awaitable<Result<void>> read_exact(outbound::ProxyStream& stream,
                                                std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await stream.read(buf);
    if (!n) co_return std::unexpected(n.error());
    // Without this check, a stream at its end would loop forever.
    if (*n == 0) co_return fail(ErrorKind::UnexpectedEof, kEarlyEof);
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

}  // namespace tarvonic::transport
