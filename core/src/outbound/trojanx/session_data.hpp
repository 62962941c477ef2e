#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "session/address.hpp"

namespace tarvonic {

// What a relay's control connection hands out for one proxy: the session the client's datagrams
// name, where the relay's UDP server listens and the ids of its routes. Copied, never shared
// mutably.
struct SessionData {
  std::uint32_t session_id = 0;
  SocketAddr udp_server_addr;
  std::map<std::string, std::uint32_t> routes;
  std::vector<std::uint8_t> private_key;  // kept as received; never logged

  bool operator==(const SessionData&) const = default;
};

// SessionData { session_id: 7, udp_server_addr: 203.0.113.5:5000, routes: {"line_1": 2},
// private_key: <32 bytes> }: the key shows only its length.
std::string to_debug_string(const SessionData& data);

}  // namespace tarvonic
