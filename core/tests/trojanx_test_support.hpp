#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/outbound.hpp"

namespace tarvonic::testing::tx {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A stream over fixed input that records what is written. Reads come in chunks of at most
// `chunk` bytes, so callers must loop; `accept_writes` false makes every write take nothing.
class ScriptedStream final : public outbound::ProxyStream {
 public:
  explicit ScriptedStream(Bytes input = {}, std::size_t chunk = 3)
      : input_(std::move(input)), chunk_(chunk) {}

  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    // Like a client that waits for the whole answer before it hangs up.
    while (hold_until_shutdown && pos_ == input_.size() && !shut_down) {
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor,
                                     std::chrono::milliseconds(5));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    std::size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    if (!accept_writes) co_return std::size_t{0};
    ++writes;
    written.insert(written.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  boost::asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  boost::asio::awaitable<Result<void>> shutdown() override {
    shut_down = true;
    co_return Result<void>{};
  }

  Bytes written;
  int writes = 0;
  bool accept_writes = true;
  bool hold_until_shutdown = false;
  bool shut_down = false;

 private:
  Bytes input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

// Runs one coroutine to completion on `io` (whose objects it uses), at most `limit` long.
template <class T>
T run_task_on(boost::asio::io_context& io, boost::asio::awaitable<T> task,
              std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run_for(limit);
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.stop();
    throw std::runtime_error("task did not finish in time");
  }
  return fut.get();
}

// Runs one coroutine to completion on a private context.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_task_on(io, std::move(task));
}

}  // namespace tarvonic::testing::tx
