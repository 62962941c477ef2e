#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/listen_addr.hpp"
#include "common/error.hpp"
#include "inbound/listener/listen_socket.hpp"

namespace tarvonic::dispatcher {
class Dispatcher;
}

namespace tarvonic::inbound::socks {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

enum class Mode : std::uint8_t { Tcp = 1, Udp = 2, TcpAndUdp = 3 };
inline bool has_tcp(Mode m) { return m == Mode::Tcp || m == Mode::TcpAndUdp; }
inline bool has_udp(Mode m) { return m == Mode::Udp || m == Mode::TcpAndUdp; }

// Client IP addresses that hold an open UDP ASSOCIATE control connection. The relay serves
// only those, so that no other host can use it to send from this machine.
class AssociateRegistry {
 public:
  void add(const boost::asio::ip::address& ip);
  void remove(const boost::asio::ip::address& ip);
  bool allowed(const boost::asio::ip::address& ip) const;

 private:
  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address, std::size_t> open_;
};

// Holds a registration for as long as the control connection lives.
class AssociateLease {
 public:
  AssociateLease(AssociateRegistry& registry, boost::asio::ip::address ip)
      : registry_(registry), ip_(ip) {
    registry_.add(ip_);
  }
  ~AssociateLease() { registry_.remove(ip_); }
  AssociateLease(const AssociateLease&) = delete;
  AssociateLease& operator=(const AssociateLease&) = delete;

 private:
  AssociateRegistry& registry_;
  boost::asio::ip::address ip_;
};

// A client must finish its greeting and request within this time.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};

// The SOCKS server's settings and shared handles; built once, then shared read-only by the
// acceptor, every client task and the UDP relay.
struct SocksServer {
  std::optional<std::size_t> udp_capacity;
  std::optional<std::chrono::seconds> udp_expiry;
  std::optional<app::ServerAddr> udp_relay_addr;
  listener::InboundSocketOptions options;
  std::shared_ptr<dispatcher::Dispatcher> dispatcher;
  // User name to password; empty means no authentication.
  std::unordered_map<std::string, std::string> users;
  Mode mode = Mode::TcpAndUdp;
  std::chrono::steady_clock::duration handshake_timeout = kHandshakeTimeout;
  std::shared_ptr<AssociateRegistry> associates = std::make_shared<AssociateRegistry>();

  // Runs the TCP acceptor and the UDP relay (as the mode says) until the first of them ends,
  // and returns its result.
  static awaitable<Result<void>> run(std::shared_ptr<const SocksServer> server,
                                     app::ServerAddr listen);
};

}  // namespace tarvonic::inbound::socks
