/*
 * Creates session records for inbound flows and the random ids that name them in logs.
 * Session::new_udp goes through new_tcp, which draws an id from new_session_id, which in turn
 * takes 16 bytes from a pool owned by the calling thread. Since threads share no pool, no lock is
 * needed.
 */
#include "session/session.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <stdexcept>

namespace tarvonic {

std::string_view to_string(Network network) { return network == Network::Tcp ? "TCP" : "UDP"; }

namespace {

// Random bytes from OpenSSL's generator (cryptographically strong), taken a page at a time per
// thread: one call per connection costs more than the rest of making its session.
class RandomPool {
 public:
  void take(std::span<std::uint8_t> out) {
    // The pool starts out as used up, so the first call fills it. After that one fill serves 256
    // ids of 16 bytes. A request must not be longer than the pool.
    if (used_ + out.size() > bytes_.size()) {
      if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1) {
        throw std::runtime_error("random generator failed");
      }
      used_ = 0;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    // What was handed out is not kept.
    std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), 0);
    used_ += out.size();
  }

 private:
  std::array<std::uint8_t, 4096> bytes_{};
  std::size_t used_ = bytes_.size();
};

}  // namespace

SessionId new_session_id() {
  SessionId id{};
  thread_local RandomPool pool;
  pool.take(id);
  // The high half of byte 6 holds the version: 0xab becomes 0x4b.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, so its first hex digit is 8, 9, a or b.
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string to_string(const SessionId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which makes 32 digits plus 4 dashes.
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
