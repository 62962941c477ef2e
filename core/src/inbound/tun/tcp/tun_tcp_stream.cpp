/*
 * Carries a flow's bytes between a coroutine and the stack thread through the two rings in the
 * shared buffers. Each operation checks the state under the flow's lock, arms its wake slot if it
 * must wait, then sleeps on the bell with the lock released and checks again. Moving bytes or
 * requesting a shutdown wakes the stack thread, which does the socket work.
 */
#include "inbound/tun/tcp/tun_tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "common/async.hpp"

namespace tarvonic::inbound::tun::tcp {

namespace asio = boost::asio;

namespace {

// A wait that ended without a ring: the waiting task was cancelled.
Error abandoned(const boost::system::error_code& ec) { return Error::from_code(ec); }

using common::cancelled;

Error cancelled_error() { return Error(ErrorKind::Interrupted, "tun stream operation cancelled"); }

}  // namespace

TunTcpStream::~TunTcpStream() {
  std::lock_guard lock(buffers_->lock);
  // Only an Open half is moved, so a state the stack has already advanced is not set back.
  if (buffers_->recv_half == HalfState::Open) buffers_->recv_half = HalfState::ShutdownRequested;
  if (buffers_->send_half == HalfState::Open) buffers_->send_half = HalfState::ShutdownRequested;
  stack_->wake();
}

awaitable<Result<std::size_t>> TunTcpStream::read(std::span<std::uint8_t> buf) {
  for (;;) {
    {
      std::lock_guard lock(buffers_->lock);
      if (!buffers_->recv.empty()) {
        std::size_t n = buffers_->recv.read(buf);
        // Room was made for the stack's next transfer.
        if (n > 0) stack_->wake();
        co_return n;
      }
      // Tested after the ring, so bytes still held are delivered before the zero that marks the
      // end.
      if (buffers_->recv_half == HalfState::Closed) co_return std::size_t{0};
      // Armed under the lock that covered the check: the stack cannot add bytes in between and
      // find no waiter.
      buffers_->recv_waker.arm();
    }
    if (co_await cancelled()) co_return fail(cancelled_error());
    auto [ec] =
        co_await buffers_->recv_waker.bell().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(abandoned(ec));
  }
}

awaitable<Result<std::size_t>> TunTcpStream::write(std::span<const std::uint8_t> buf) {
  for (;;) {
    {
      std::lock_guard lock(buffers_->lock);
      if (buffers_->send_half != HalfState::Open) {
        co_return fail(ErrorKind::BrokenPipe, std::string(kBrokenPipeText));
      }
      if (!buffers_->send.full()) {
        // May take only part: with 32000 of 32768 bytes held, a write of 1000 returns 768.
        std::size_t n = buffers_->send.write(buf);
        if (n > 0) stack_->wake();
        co_return n;
      }
      buffers_->send_waker.arm();
    }
    if (co_await cancelled()) co_return fail(cancelled_error());
    auto [ec] =
        co_await buffers_->send_waker.bell().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(abandoned(ec));
  }
}

awaitable<Result<void>> TunTcpStream::flush() { co_return Result<void>{}; }

awaitable<Result<void>> TunTcpStream::shutdown() {
  for (;;) {
    {
      std::lock_guard lock(buffers_->lock);
      if (buffers_->send_half == HalfState::Open) {
        buffers_->send_half = HalfState::ShutdownRequested;
      } else if (buffers_->send_half == HalfState::Closed) {
        co_return Result<void>{};
      }
      // Armed on every turn, since progress in sending rings this slot too, before the half is
      // Closed.
      buffers_->send_waker.arm();
      stack_->wake();
    }
    if (co_await cancelled()) co_return fail(cancelled_error());
    auto [ec] =
        co_await buffers_->send_waker.bell().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(abandoned(ec));
  }
}

}  // namespace tarvonic::inbound::tun::tcp
