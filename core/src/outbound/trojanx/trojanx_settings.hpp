#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "outbound/remote_server_addr.hpp"

namespace tarvonic::outbound::trojanx {

// What the three trojanx outbounds share, whatever their transport.
struct TrojanxSettings {
  std::string password;
  std::string client_version;
  std::string router_name;
  std::optional<std::string> source_name;
  std::optional<std::uint32_t> udp_port;
  std::shared_ptr<RemoteServerAddr> remote;
  std::optional<boost::asio::ip::address_v4> outbound;
};

}  // namespace tarvonic::outbound::trojanx
