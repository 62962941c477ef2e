/*
 * Turns a stream's partial writes into one whole-buffer write, advancing by each returned count;
 * an empty buffer succeeds without touching the stream.
 */
#include "outbound/outbound.hpp"

namespace tarvonic::outbound {

awaitable<Result<void>> write_all(ProxyStream& stream, std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await stream.write(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

}  // namespace tarvonic::outbound
