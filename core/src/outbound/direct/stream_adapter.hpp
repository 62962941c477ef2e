#pragma once

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "outbound/outbound.hpp"

namespace tarvonic::outbound::direct {

// A `ProxyStream` over an Asio TCP stream; the end of the peer's data reads as 0 bytes.
template <class Stream>
class StreamAdapter final : public ProxyStream {
 public:
  explicit StreamAdapter(Stream stream) : stream_(std::move(stream)) {}

  Stream& inner() { return stream_; }

  awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto [ec, n] =
        co_await stream_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(Error::from_code(ec));
    co_return n;
  }

  awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      // A socket nearly always takes a write at once: tried here, it needs no completion handed
      // through the scheduler. A full send buffer, an interrupted call or a cancelled caller
      // take the asynchronous way, which waits, or ends as a cancelled operation does.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() == boost::asio::cancellation_type::none && !buf.empty()) {
        const ssize_t n =
            ::send(stream_.native_handle(), buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) co_return static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          co_return fail(Error::from_code(
              boost::system::error_code(errno, boost::asio::error::get_system_category())));
        }
      }
    }
    auto [ec, n] =
        co_await stream_.async_write_some(boost::asio::buffer(buf.data(), buf.size()),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return fail(Error::from_code(ec));
    co_return n;
  }

  // Writes go straight to the socket; there is nothing to flush.
  awaitable<Result<void>> flush() override { co_return Result<void>{}; }

  awaitable<Result<void>> shutdown() override {
    boost::system::error_code ec;
    stream_.shutdown(Stream::shutdown_send, ec);
    if (ec) co_return fail(Error::from_code(ec));
    co_return Result<void>{};
  }

  boost::asio::ip::tcp::socket* plain_socket() override {
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      return &stream_;
    } else {
      return nullptr;
    }
  }

 private:
  Stream stream_;
};

}  // namespace tarvonic::outbound::direct
