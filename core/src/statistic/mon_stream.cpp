#include "statistic/mon_stream.hpp"

#include <fmt/format.h>

#include <atomic>

#include "dravik-tracing/log.hpp"
#include "statistic/elapsed.hpp"
#include "statistic/session_text.hpp"

namespace tarvonic::statistic {

namespace {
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
      id_text(id), to_string(source), destination.to_string(), format_elapsed(elapsed),
      send_data, recv_data, count);
}

MonProxyStream::MonProxyStream(const std::optional<SessionId>& session_id,
                               const SocketAddr& source, const Address& destination,
                               proxy::ProxyStreamPtr inner, std::shared_ptr<TrafficTotals> totals)
    : source_(source),
      destination_(destination),
      inner_(std::move(inner)),
      totals_(std::move(totals)),
      session_id_(session_id) {
  g_open_tcp_streams.fetch_add(1, std::memory_order_relaxed);
  TV_DEBUG(kMonStreamTarget, "{}",
           stream_init_line(session_id_, source_, destination_, open_tcp_streams()));
  created_ = std::chrono::steady_clock::now();
}

MonProxyStream::~MonProxyStream() {
  auto elapsed = elapsed_since(created_);
  g_open_tcp_streams.fetch_sub(1, std::memory_order_relaxed);
  TV_DEBUG(kMonStreamTarget, "{}",
           stream_drop_line(session_id_, source_, destination_, elapsed, send_data_, recv_data_,
                            open_tcp_streams()));
}

proxy::awaitable<Result<std::size_t>> MonProxyStream::read(std::span<std::uint8_t> buf) {
  auto n = co_await inner_->read(buf);
  if (n && *n > 0) {
    recv_data_ += *n;
    totals_->add_download(*n);
  }
  co_return n;
}

proxy::awaitable<Result<std::size_t>> MonProxyStream::write(std::span<const std::uint8_t> buf) {
  auto n = co_await inner_->write(buf);
  if (n && *n > 0) {
    send_data_ += *n;
    totals_->add_upload(*n);
  }
  co_return n;
}

proxy::awaitable<Result<void>> MonProxyStream::flush() { return inner_->flush(); }

proxy::awaitable<Result<void>> MonProxyStream::shutdown() { return inner_->shutdown(); }

}  // namespace tarvonic::statistic
