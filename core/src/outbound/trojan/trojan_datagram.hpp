#pragma once

#include <memory>

#include "outbound/outbound.hpp"

namespace tarvonic::outbound::trojan {

// Trojan UDP packets on one stream that began with a UDP-associate request; the receive half
// reads the stream and the send half writes it.
class TrojanDatagram final : public OutboundDatagram {
 public:
  explicit TrojanDatagram(std::shared_ptr<ProxyStream> stream) : stream_(std::move(stream)) {}

  DatagramHalves split() && override;

 private:
  std::shared_ptr<ProxyStream> stream_;
};

}  // namespace tarvonic::outbound::trojan
