#pragma once

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "outbound/outbound.hpp"

namespace tarvonic::outbound::direct {

// The direct outbound's datagram socket. Domain targets are resolved once per socket; replies
// from an address that a domain resolved to are reported as coming from that domain.
class DirectDatagram final : public OutboundDatagram {
 public:
  DirectDatagram(boost::asio::ip::udp::socket socket, std::shared_ptr<const Context> context);

  DatagramHalves split() && override;

  // Shared by both halves; `resolved` is only touched under `mutex`, never across a wait.
  struct Shared {
    struct Mapping {
      SocketAddr addr;
      Address domain;
    };
    boost::asio::ip::udp::socket socket;
    std::shared_ptr<const Context> context;
    std::mutex mutex;
    std::unordered_map<std::string, Mapping> resolved;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvonic::outbound::direct
