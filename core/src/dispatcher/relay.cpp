#include "dispatcher/relay.hpp"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "context/workers.hpp"
#include "dispatcher/splice_copy.hpp"

namespace tarvonic::dispatcher {

namespace asio = boost::asio;

namespace {

// One direction: read into the buffer, write all of it, flush before the next wait; at the
// source's end flush and half-close the destination. Between two plain TCP sockets, a read that
// fills the buffer shows a bulk transfer: the rest then moves in the kernel, while small
// exchanges keep the buffer and need no pipe.
// `failed_on` names the stream whose operation failed.
asio::awaitable<Result<std::uint64_t>> copy_one_way(outbound::ProxyStream& from,
                                                    outbound::ProxyStream& to,
                                                    std::span<std::uint8_t> buf,
                                                    const outbound::ProxyStream*& failed_on) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::uint64_t total = 0;
  failed_on = &to;
  std::optional<bool> splice;
  for (;;) {
    auto n = co_await from.read(buf);
    if (!n) {
      failed_on = &from;
      co_return std::unexpected(n.error());
    }
    if (*n == 0) break;
    std::span<const std::uint8_t> pending = buf.first(*n);
    while (!pending.empty()) {
      auto written = co_await to.write(pending);
      if (!written) co_return std::unexpected(written.error());
      if (*written == 0) co_return fail(ErrorKind::WriteZero, std::string(kWriteZeroText));
      pending = pending.subspan(*written);
    }
    total += *n;
    if (auto flushed = co_await to.flush(); !flushed) co_return std::unexpected(flushed.error());
    if (*n == buf.size() && splice.value_or(true)) {
      if (!splice) splice = can_splice(from, to);
      if (*splice) {
        auto rest = co_await splice_to_end(from, to, failed_on);
        if (!rest) co_return std::unexpected(rest.error());
        total += *rest;
        failed_on = &to;
        break;
      }
    }
  }
  if (auto flushed = co_await to.flush(); !flushed) co_return std::unexpected(flushed.error());
  if (auto shut = co_await to.shutdown(); !shut) co_return std::unexpected(shut.error());
  co_return total;
}

// Stops the other direction as soon as one fails.
struct CancelOnFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& ep,
                                       const Result<std::uint64_t>& r) const {
    return (ep || !r) ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

Error failure_of(const std::exception_ptr& ep, const Result<std::uint64_t>& r) {
  if (!ep) return r.error();
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return Error(ErrorKind::Other, e.what());
  } catch (...) {
  }
  return Error(ErrorKind::Other, "relay ended by an unknown failure");
}

}  // namespace

bool peer_went_away(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::BrokenPipe:
    case ErrorKind::ConnectionReset:
    case ErrorKind::ConnectionAborted:
    case ErrorKind::NotConnected:
      return true;
    default:
      return false;
  }
}

asio::awaitable<std::expected<RelayCounts, RelayFailure>> relay_sides(
    outbound::ProxyStream& left, outbound::ProxyStream& right) {
  // A stream that reads or writes best in larger pieces (a TLS stream's records) gets them.
  const std::size_t size =
      std::max({kRelayBufferSize, left.relay_buffer_size(), right.relay_buffer_size()});
  std::vector<std::uint8_t> left_buf(size);
  std::vector<std::uint8_t> right_buf(size);
  // Both directions share the streams, so they must not run at once: a worker runs one thread
  // and needs nothing more; a context run by several threads needs a strand.
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const asio::any_io_executor ex = serial_executor(caller);
  const outbound::ProxyStream* failed_l2r = nullptr;
  const outbound::ProxyStream* failed_r2l = nullptr;

  auto [order, ep_l2r, l2r, ep_r2l, r2l] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, copy_one_way(left, right, left_buf, failed_l2r), asio::deferred),
          asio::co_spawn(ex, copy_one_way(right, left, right_buf, failed_r2l), asio::deferred))
          .async_wait(CancelOnFailure{}, asio::use_awaitable);

  // The failure that came first is the one that ended the relay.
  for (std::size_t which : order) {
    if (which == 0 && (ep_l2r || !l2r)) {
      co_return std::unexpected(RelayFailure{failure_of(ep_l2r, l2r), failed_l2r == &left});
    }
    if (which == 1 && (ep_r2l || !r2l)) {
      co_return std::unexpected(RelayFailure{failure_of(ep_r2l, r2l), failed_r2l == &left});
    }
  }
  co_return RelayCounts{*l2r, *r2l};
}

asio::awaitable<Result<RelayCounts>> relay(outbound::ProxyStream& left,
                                           outbound::ProxyStream& right) {
  auto r = co_await relay_sides(left, right);
  if (!r) co_return std::unexpected(std::move(r.error().error));
  co_return *r;
}

}  // namespace tarvonic::dispatcher
