#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "session/address.hpp"

namespace tarvonic::inbound::tun {

// A TCP flow of the tun by its two endpoints, as the client's packets name them.
struct FlowKey {
  SocketAddr client;
  SocketAddr target;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const {
    std::size_t a = std::hash<SocketAddr>{}(k.client);
    std::size_t b = std::hash<SocketAddr>{}(k.target);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

// The flow a TCP frame from the client belongs to; none for anything that is not TCP.
std::optional<FlowKey> tcp_flow_key(std::span<const std::uint8_t> frame);

}  // namespace tarvonic::inbound::tun
