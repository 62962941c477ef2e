#pragma once

// What the fuzz targets share: the input as a byte stream, and a way to run a coroutine to its
// end on a fresh runtime.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <span>

#include "outbound/outbound.hpp"

namespace tarvonic::fuzz {

// Reads hand out the input a few bytes at a time (as a slow client would), then the end of data;
// writes are taken whole and dropped.
class InputStream final : public outbound::ProxyStream {
 public:
  explicit InputStream(std::span<const std::uint8_t> input, std::size_t piece = 3)
      : input_(input), piece_(piece) {}
  outbound::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), input_.size() - at_, piece_});
    if (n > 0) std::memcpy(buf.data(), input_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  outbound::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    co_return buf.size();
  }
  outbound::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  outbound::awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Runs `op` until it and everything it started have ended.
template <class Awaitable>
void run_to_end(Awaitable op) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(op), boost::asio::detached);
  io.run();
}

}  // namespace tarvonic::fuzz
