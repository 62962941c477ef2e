/*
 * Wraps the two halves of an outbound datagram socket, passing calls through while counting
 * payload bytes and logging. Construction logs an init line and destruction a drop line with the
 * lifetime and both counts. In between, send_to and recv_from each await their half, count only
 * what it reports as done, and return its result unchanged. The line texts are built by separate
 * functions, so they can be checked without a log.
 */
#include "statistic/mon_socket.hpp"

#include <fmt/format.h>

#include "dravik-tracing/log.hpp"
#include "statistic/elapsed.hpp"
#include "statistic/session_text.hpp"

namespace tarvonic::statistic {

std::string socket_init_line(const std::optional<SessionId>& id, const SocketAddr& source,
                             const Address& destination) {
  return fmt::format("MonProxySocket init session_id:{} {}->{}", id_text(id), to_string(source),
                     destination.to_string());
}

std::string socket_send_line(const SocketAddr& source, const Address& target, std::size_t n) {
  return fmt::format("MonProxySocket send {}->{} data: {} bytes", to_string(source),
                     target.to_string(), n);
}

// There is no space after "data:" here, unlike in the send line; a test compares this exact text.
std::string socket_recv_line(const Address& from, std::size_t n) {
  return fmt::format("MonProxySocket recv_from {} data:{}", from.to_string(), n);
}

std::string socket_drop_line(const std::optional<SessionId>& id, const SocketAddr& source,
                             const Address& destination, std::chrono::nanoseconds elapsed,
                             std::uint64_t send_data, std::uint64_t recv_data) {
  return fmt::format(
      "MonProxySocket drop session_id:{} {}->{} after {} send_data: {} bytes recv_data: {} bytes",
      id_text(id), to_string(source), destination.to_string(), format_elapsed(elapsed), send_data,
      recv_data);
}

MonProxySocket::MonProxySocket(const std::optional<SessionId>& session_id,
                               outbound::DatagramHalves halves,
                               std::shared_ptr<TrafficTotals> totals, const SocketAddr& source,
                               const Address& destination)
    : counts_(session_id, source, destination, std::move(totals)),
      recv_half_(std::move(halves.recv)),
      send_half_(std::move(halves.send)) {
  // The arguments for this line come from the stored copies, as the drop line's do, so both lines
  // name the same flow.
  TV_DEBUG(kMonSocketTarget, "{}",
           socket_init_line(counts_.session_id, counts_.source, counts_.destination));
}

MonProxySocket::~MonProxySocket() {
  // Members are destroyed after this body, so the counts are still readable and the halves still
  // exist when the line is written.
  TV_DEBUG(kMonSocketTarget, "{}",
           socket_drop_line(counts_.session_id, counts_.source, counts_.destination,
                            elapsed_since(counts_.created), counts_.send_data, counts_.recv_data));
}

outbound::awaitable<Result<std::size_t>> MonProxySocket::send_to(
    std::span<const std::uint8_t> payload, const Address& target) {
  // The payload is a view and the target a reference, and the target is used again after the wait.
  // Both must stay alive until the returned awaitable has finished.
  auto n = co_await send_half_->send_to(payload, target);
  if (n) {
    // The count is the number the half returned, not the payload's size; a failed send adds
    // nothing to either total.
    counts_.sent(*n);
    TV_TRACE(kMonSocketTarget, "{}", socket_send_line(counts_.source, target, *n));
  }
  co_return n;
}

outbound::awaitable<Result<std::pair<std::size_t, Address>>> MonProxySocket::recv_from(
    std::span<std::uint8_t> buf) {
  auto got = co_await recv_half_->recv_from(buf);
  if (got) {
    // The first of the pair is the byte count, the second the sender.
    counts_.received(got->first);
    TV_TRACE(kMonSocketTarget, "{}", socket_recv_line(got->second, got->first));
  }
  co_return got;
}

// The half's own awaitable is handed back, so this object must outlive it.
outbound::awaitable<Result<void>> MonProxySocket::close() { return send_half_->close(); }

}  // namespace tarvonic::statistic
