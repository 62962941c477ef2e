/*
 * Serves small reads from bytes already held and asks the inner stream only when none are left,
 * which keeps the order.
 */
#include "inbound/listener/buffered_reader.hpp"

#include <algorithm>

namespace tarvonic::inbound::listener {

awaitable<Result<std::size_t>> BufferedReader::read(std::span<std::uint8_t> buf) {
  if (begin_ == end_) {
    // A read as large as the buffer goes straight through.
    if (buf.size() >= buf_.size()) co_return co_await inner_.read(buf);
    auto n = co_await inner_.read(buf_);
    if (!n) co_return n;
    begin_ = 0;
    end_ = *n;
    if (end_ == 0) co_return std::size_t{0};
  }
  // With 5 bytes held and room for 100 this returns 5, without waiting for more.
  std::size_t n = std::min(buf.size(), end_ - begin_);
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), n, buf.begin());
  begin_ += n;
  co_return n;
}

}  // namespace tarvonic::inbound::listener
