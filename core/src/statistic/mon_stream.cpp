/*
 * Wraps an outbound byte stream, forwarding its operations while counting bytes and logging its
 * start and end. Bytes are counted from the results of read and write, or from moved when the
 * caller reports a transfer made some other way. Besides the totals kept for the session, a
 * process-wide atomic holds the number of live wrappers: the constructor raises it and the
 * destructor lowers it, each before printing its line.
 */
#include "statistic/mon_stream.hpp"

#include <fmt/format.h>

#include <atomic>

#include "dravik-tracing/log.hpp"
#include "statistic/elapsed.hpp"
#include "statistic/session_text.hpp"

namespace tarvonic::statistic {

namespace {
// Relaxed access is enough because this number stands alone: no other data is published through
// it.
std::atomic<std::uint64_t> g_open_tcp_streams{0};
}  // namespace

std::uint64_t open_tcp_streams() { return g_open_tcp_streams.load(std::memory_order_relaxed); }

std::string stream_init_line(const std::optional<SessionId>& id, const SocketAddr& source,
                             const Address& destination, std::uint64_t count) {
  return fmt::format("MonProxyStream init session_id:{} {}->{} tcp count: {}", id_text(id),
                     to_string(source), destination.to_string(), count);
}

std::string stream_drop_line(const std::optional<SessionId>& id, const SocketAddr& source,
                             const Address& destination, std::chrono::nanoseconds elapsed,
                             std::uint64_t send_data, std::uint64_t recv_data,
                             std::uint64_t count) {
  return fmt::format(
      "MonProxyStream drop session_id:{} {}->{} after {} send_data: {} bytes recv_data: {} "
      "bytes, tcp count: {}",
      id_text(id), to_string(source), destination.to_string(), format_elapsed(elapsed), send_data,
      recv_data, count);
}

MonProxyStream::MonProxyStream(const std::optional<SessionId>& session_id, const SocketAddr& source,
                               const Address& destination, outbound::ProxyStreamPtr inner,
                               std::shared_ptr<TrafficTotals> totals)
    : counts_(session_id, source, destination, std::move(totals)), inner_(std::move(inner)) {
  // Raising the count first makes the init line include this stream. Another stream opening at the
  // same moment may also be in the number printed.
  g_open_tcp_streams.fetch_add(1, std::memory_order_relaxed);
  TV_DEBUG(kMonStreamTarget, "{}",
           stream_init_line(counts_.session_id, counts_.source, counts_.destination,
                            open_tcp_streams()));
  // The start time is set again so that the lifetime leaves out the logging above.
  counts_.created = std::chrono::steady_clock::now();
}

MonProxyStream::~MonProxyStream() {
  // Taken first, so the time spent on the log line is not part of the lifetime.
  auto elapsed = elapsed_since(counts_.created);
  g_open_tcp_streams.fetch_sub(1, std::memory_order_relaxed);
  TV_DEBUG(kMonStreamTarget, "{}",
           stream_drop_line(counts_.session_id, counts_.source, counts_.destination, elapsed,
                            counts_.send_data, counts_.recv_data, open_tcp_streams()));
}

outbound::awaitable<Result<std::size_t>> MonProxyStream::read(std::span<std::uint8_t> buf) {
  auto n = co_await inner_->read(buf);
  // A result of 0 marks the end of the stream and a failure holds no count, so neither touches the
  // totals.
  if (n && *n > 0) counts_.received(*n);
  co_return n;
}

outbound::awaitable<Result<std::size_t>> MonProxyStream::write(std::span<const std::uint8_t> buf) {
  auto n = co_await inner_->write(buf);
  if (n && *n > 0) counts_.sent(*n);
  co_return n;
}

// Takes in bytes that did not pass through read or write of this object; bytes that did would be
// counted twice. The call goes on to the inner stream, so that it can keep its own account.
void MonProxyStream::moved(std::size_t received, std::size_t sent) {
  if (received > 0) counts_.received(received);
  if (sent > 0) counts_.sent(sent);
  inner_->moved(received, sent);
}

outbound::awaitable<Result<void>> MonProxyStream::flush() { return inner_->flush(); }

outbound::awaitable<Result<void>> MonProxyStream::shutdown() { return inner_->shutdown(); }

}  // namespace tarvonic::statistic
