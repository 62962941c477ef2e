#include "session/session.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace tarvonic {

std::string_view to_string(Network network) { return network == Network::Tcp ? "TCP" : "UDP"; }

SessionId new_session_id() {
  SessionId id{};
  // OpenSSL's generator keeps per-thread state and is cryptographically strong.
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    throw std::runtime_error("random generator failed");
  }
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string to_string(const SessionId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0f]);
  }
  return out;
}

Session Session::new_tcp(SocketAddr source, const Address& destination, std::string inbound) {
  Session s;
  s.inbound = std::move(inbound);
  s.source = source;
  s.destination = destination;
  s.network = Network::Tcp;
  s.session_id = new_session_id();
  return s;
}

Session Session::new_udp(SocketAddr source, const Address& destination, std::string inbound) {
  Session s = new_tcp(source, destination, std::move(inbound));
  s.network = Network::Udp;
  return s;
}

std::string Session::id_text() const { return session_id ? to_string(*session_id) : std::string(); }

}  // namespace tarvonic
