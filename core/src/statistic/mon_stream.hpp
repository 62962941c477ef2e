#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "outbound/outbound.hpp"
#include "session/address.hpp"
#include "session/session.hpp"
#include "statistic/mon_counts.hpp"

namespace tarvonic::statistic {

inline constexpr const char* kMonStreamTarget = "tarvonic::statistic::mon_stream";

// MonProxyStream values alive in the process.
std::uint64_t open_tcp_streams();

// The life lines of a stream; `count` is open_tcp_streams after the change.
std::string stream_init_line(const std::optional<SessionId>& id, const SocketAddr& source,
                             const Address& destination, std::uint64_t count);
std::string stream_drop_line(const std::optional<SessionId>& id, const SocketAddr& source,
                             const Address& destination, std::chrono::nanoseconds elapsed,
                             std::uint64_t send_data, std::uint64_t recv_data, std::uint64_t count);

// An outbound byte stream that counts what passes into the session's and the instance's totals
// and logs its life. Used by the one relay task that owns it, so its own counters are plain.
class MonProxyStream final : public outbound::ProxyStream {
 public:
  MonProxyStream(const std::optional<SessionId>& session_id, const SocketAddr& source,
                 const Address& destination, outbound::ProxyStreamPtr inner,
                 std::shared_ptr<TrafficTotals> totals);
  ~MonProxyStream() override;
  MonProxyStream(const MonProxyStream&) = delete;
  MonProxyStream& operator=(const MonProxyStream&) = delete;

  outbound::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  outbound::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override;
  outbound::awaitable<Result<void>> flush() override;
  outbound::awaitable<Result<void>> shutdown() override;
  boost::asio::ip::tcp::socket* plain_socket() override { return inner_->plain_socket(); }
  void moved(std::size_t received, std::size_t sent) override;
  std::size_t relay_buffer_size() const override { return inner_->relay_buffer_size(); }

  std::uint64_t send_data() const { return counts_.send_data; }
  std::uint64_t recv_data() const { return counts_.recv_data; }

 private:
  MonCounts counts_;
  outbound::ProxyStreamPtr inner_;
};

}  // namespace tarvonic::statistic
