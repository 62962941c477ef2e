#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "outbound/outbound.hpp"
#include "session/address.hpp"
#include "session/session.hpp"
#include "statistic/mon_counts.hpp"

namespace tarvonic::statistic {

inline constexpr const char* kMonSocketTarget = "tarvonic::statistic::mon_socket";

std::string socket_init_line(const std::optional<SessionId>& id, const SocketAddr& source,
                             const Address& destination);
std::string socket_send_line(const SocketAddr& source, const Address& target, std::size_t n);
std::string socket_recv_line(const Address& from, std::size_t n);
std::string socket_drop_line(const std::optional<SessionId>& id, const SocketAddr& source,
                             const Address& destination, std::chrono::nanoseconds elapsed,
                             std::uint64_t send_data, std::uint64_t recv_data);

// An outbound datagram socket of a UDP association that counts its payload bytes into the
// session's and the instance's totals and logs its life. Receiving and sending may run on two
// tasks at once: each direction has its own counter.
class MonProxySocket {
 public:
  MonProxySocket(const std::optional<SessionId>& session_id, outbound::DatagramHalves halves,
                 std::shared_ptr<TrafficTotals> totals, const SocketAddr& source,
                 const Address& destination);
  ~MonProxySocket();
  MonProxySocket(const MonProxySocket&) = delete;
  MonProxySocket& operator=(const MonProxySocket&) = delete;

  outbound::awaitable<Result<std::size_t>> send_to(std::span<const std::uint8_t> payload,
                                                   const Address& target);
  outbound::awaitable<Result<std::pair<std::size_t, Address>>> recv_from(
      std::span<std::uint8_t> buf);
  // Closes the sending half; counts nothing.
  outbound::awaitable<Result<void>> close();

  std::uint64_t send_data() const { return counts_.send_data; }
  std::uint64_t recv_data() const { return counts_.recv_data; }

 private:
  MonCounts counts_;
  std::unique_ptr<outbound::OutboundDatagramRecvHalf> recv_half_;
  std::unique_ptr<outbound::OutboundDatagramSendHalf> send_half_;
};

}  // namespace tarvonic::statistic
