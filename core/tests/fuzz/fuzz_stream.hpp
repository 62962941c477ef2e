#pragma once

// What the fuzz targets share: the input as a byte stream (the core's stream interface, or an
// Asio stream for code templated on one), and a way to run a coroutine to its end on a fresh
// runtime.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

// The same for code written against an Asio stream: each read completes with at most `piece`
// bytes, then with the end of file.
class InputSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  InputSocket(executor_type executor, std::span<const std::uint8_t> input, std::size_t piece = 5)
      : executor_(std::move(executor)), input_(input), piece_(piece) {}
  executor_type get_executor() const { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          std::size_t n = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs) && n == 0; ++it) {
            boost::asio::mutable_buffer b = *it;
            n = std::min({b.size(), input_.size() - at_, piece_});
            if (n > 0) std::memcpy(b.data(), input_.data() + at_, n);
          }
          at_ += n;
          boost::system::error_code ec;
          if (n == 0) ec = boost::asio::error::eof;
          auto ex = boost::asio::get_associated_executor(handler, executor_);
          boost::asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type executor_;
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
