/*
 * A byte ring whose storage grows on demand. write appends behind the held bytes, read copies out
 * from head_, and consume moves head_ on. Held bytes may wrap round the end of storage_, so copies
 * take up to two parts.
 */
#include "inbound/tun/tcp/flow_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace tarvonic::inbound::tun::tcp {

std::size_t ByteRing::read(std::span<std::uint8_t> out) {
  std::size_t total = std::min(out.size(), len_);
  if (total == 0) return 0;
  std::size_t first = std::min(total, storage_.size() - head_);
  if (first > 0) std::memcpy(out.data(), storage_.data() + head_, first);
  if (total > first) std::memcpy(out.data() + first, storage_.data(), total - first);
  consume(total);
  return total;
}

namespace {
// The first allocation of a ring; it doubles from there up to the capacity.
constexpr std::size_t kInitialStorage = 4096;
}  // namespace

// `needed` must not exceed capacity_, or the doubling would never end.
void ByteRing::reserve(std::size_t needed) {
  if (needed <= storage_.size()) return;
  std::size_t size = std::max(storage_.size(), std::min(kInitialStorage, capacity_));
  while (size < needed) size = std::min(size * 2, capacity_);
  std::vector<std::uint8_t> grown(size);
  // read unwraps the bytes into `grown` but also empties the ring, so the length is saved first.
  const std::size_t held = len_;
  read(grown);
  storage_.swap(grown);
  head_ = 0;
  len_ = held;
}

std::size_t ByteRing::write(std::span<const std::uint8_t> in) {
  std::size_t total = std::min(in.size(), free());
  if (total == 0) return 0;
  reserve(len_ + total);
  // Computed after reserve, which may reset head_ and makes the storage non-empty for the modulo.
  std::size_t tail = (head_ + len_) % storage_.size();
  std::size_t first = std::min(total, storage_.size() - tail);
  std::memcpy(storage_.data() + tail, in.data(), first);
  if (total > first) std::memcpy(storage_.data(), in.data() + first, total - first);
  len_ += total;
  return total;
}

std::span<const std::uint8_t> ByteRing::readable() const {
  if (len_ == 0) return {};
  // Gives only the stretch up to the end of storage; wrapped bytes show after consume.
  return {storage_.data() + head_, std::min(len_, storage_.size() - head_)};
}

void ByteRing::consume(std::size_t n) {
  n = std::min(n, len_);
  len_ -= n;
  // Testing for empty first also avoids a modulo by zero before any allocation.
  head_ = len_ == 0 ? 0 : (head_ + n) % storage_.size();
}

}  // namespace tarvonic::inbound::tun::tcp
