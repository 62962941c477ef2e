#pragma once

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/address.hpp"

namespace tarvonic {

enum class Network : std::uint8_t { Tcp = 0, Udp = 1 };
std::string_view to_string(Network network);

// A relay's per-client session record; defined with the trojanx session manager.
struct SessionData;

using SessionId = std::array<std::uint8_t, 16>;
// A new random version-4 UUID.
SessionId new_session_id();
// 36 lower-case hex characters in groups 8-4-4-4-12.
std::string to_string(const SessionId& id);

// One inbound flow, owned by the task that handles it.
struct Session {
  std::string inbound;
  std::string outbound;
  SocketAddr source;
  Address destination;
  std::optional<SocketAddr> resolved_addr;
  Network network = Network::Tcp;
  std::optional<SessionId> session_id;
  std::optional<std::string> source_name;
  std::optional<boost::asio::ip::address_v4> outbound_ip;
  std::shared_ptr<const SessionData> session_data;

  static Session new_tcp(SocketAddr source, const Address& destination, std::string inbound);
  static Session new_udp(SocketAddr source, const Address& destination, std::string inbound);

  // session_id as text; every log line about the flow prints it.
  std::string id_text() const;
};

}  // namespace tarvonic
