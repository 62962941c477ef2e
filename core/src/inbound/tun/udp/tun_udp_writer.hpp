#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "association/udp_reply_writer.hpp"

namespace tarvonic::inbound::tun {

// Built IP packets on their way to the tun writer; senders wait while it is full.
using TunTx = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                 std::vector<std::uint8_t>)>;
inline constexpr std::size_t kTunTxCapacity = 64;

inline constexpr std::string_view kTunDomainSource =
    "tun destination must not be an domain name address";
inline constexpr std::string_view kSourceTypeUnmatch = "source and destination type unmatch";
inline constexpr std::string_view kTunTxClosed = "tun_tx::send";

// The reply path of the tun's UDP associations: each reply becomes a complete UDP packet from the
// remote endpoint to the client and waits its turn on `tun_tx`.
class TunUdpWriter final : public association::UdpReplyWriter {
 public:
  explicit TunUdpWriter(std::shared_ptr<TunTx> tun_tx) : tun_tx_(std::move(tun_tx)) {}

  boost::asio::awaitable<Result<void>> send_to(std::span<const std::uint8_t> data,
                                               const Address& from, const SocketAddr& to) override;

  // The packet `send_to` queues, or why there is none.
  static Result<std::vector<std::uint8_t>> build(std::span<const std::uint8_t> data,
                                                 const Address& from, const SocketAddr& to);

 private:
  std::shared_ptr<TunTx> tun_tx_;
};

}  // namespace tarvonic::inbound::tun
