#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "app/listen_addr.hpp"
#include "association/idle_table.hpp"
#include "association/udp_reply_writer.hpp"
#include "common/error.hpp"
#include "inbound/socks/socks_server.hpp"
#include "inbound/tproxy/tproxy_platform.hpp"

namespace tarvonic::dispatcher {
class Dispatcher;
}

namespace tarvonic::inbound::tproxy {

using socks::Mode;

inline constexpr const char* kTproxyTarget = "tarvonic::proxy::tproxy";
inline constexpr std::string_view kTproxyInboundName = "TProxy";
inline constexpr std::string_view kTproxyDomainSource =
    "tproxy destination must not be an domain name address";
// Reply sockets kept at most, each bound to one address the clients sent to.
inline constexpr std::size_t kReplySocketCapacity = 256;

// The transparent-redirect inbound: redirected TCP connections and UDP datagrams become sessions
// for their original destinations. Built once, then shared read-only by both halves.
struct TproxyServer {
  std::optional<std::size_t> udp_capacity;
  std::optional<std::chrono::steady_clock::duration> udp_expiry;
  std::shared_ptr<dispatcher::Dispatcher> dispatcher;
  Mode mode = Mode::TcpAndUdp;
  // Applied to the listener and every accepted connection.
  listener::InboundSocketOptions options;

  // Runs the halves that `mode` names until the first of them ends; its result is the server's.
  static boost::asio::awaitable<Result<void>> run(std::shared_ptr<const TproxyServer> server,
                                                  app::ServerAddr listen);
};

struct TproxyTcpListener {
  static boost::asio::awaitable<Result<void>> run(std::shared_ptr<const TproxyServer> server,
                                                  app::ServerAddr listen);
  static boost::asio::awaitable<void> handle_client(
      boost::asio::ip::tcp::socket stream, SocketAddr client,
      std::shared_ptr<dispatcher::Dispatcher> dispatcher);
  // Takes the connections of one of the `listeners` listening sockets until stopped.
  static boost::asio::awaitable<Result<void>> accept_loop(
      boost::asio::ip::tcp::acceptor& acceptor, std::size_t listeners,
      std::shared_ptr<const TproxyServer> server);
};

struct TproxyUdpRelay {
  static boost::asio::awaitable<Result<void>> run(std::shared_ptr<const TproxyServer> server,
                                                  app::ServerAddr listen);
};

// The reply path of the redirect inbound's associations: each reply leaves from the address the
// client sent to, through a socket bound to it and kept for a while.
class TproxyUdpWriter final : public association::UdpReplyWriter {
 public:
  explicit TproxyUdpWriter(std::chrono::steady_clock::duration expiry)
      : sockets_(expiry, kReplySocketCapacity) {}

  boost::asio::awaitable<Result<void>> send_to(std::span<const std::uint8_t> data,
                                               const Address& from, const SocketAddr& to) override;

  std::size_t sockets() const;

 private:
  mutable std::mutex mutex_;  // the table, for a sweep, a lookup or an insertion; never a send
  association::IdleTable<SocketAddr, std::shared_ptr<common::UniqueFd>> sockets_;
};

}  // namespace tarvonic::inbound::tproxy
