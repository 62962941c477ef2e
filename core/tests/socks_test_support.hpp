/*
 * Builds byte vectors and plays a peer from memory. A test joins pieces with the helpers, gives
 * them to the stream as input, and afterwards compares the written bytes and the consumed count
 * with what it expects.
 */
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "outbound/outbound.hpp"
#include "router_test_support.hpp"

namespace tarvonic::testing {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  // The cast keeps the low 8 bits, so 0xff stays 255 while 256 becomes 0.
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A byte stream over fixed input: hands out at most `chunk` bytes a read, then reports the end;
// keeps everything written to it.
class MemoryStream final : public outbound::ProxyStream {
 public:
  explicit MemoryStream(Bytes input, std::size_t chunk = 1 << 20)
      : input_(std::move(input)), chunk_(chunk) {}

  outbound::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    // With 10 input bytes, a chunk of 4 and a larger buffer, reads give 4, 4, 2 and then 0, which
    // means the end.
    std::size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  outbound::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    written_.insert(written_.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  outbound::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  outbound::awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

  const Bytes& written() const { return written_; }
  // Shows whether a reader took more input than it should.
  std::size_t consumed() const { return pos_; }

 private:
  Bytes input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  Bytes written_;
};

}  // namespace tarvonic::testing
