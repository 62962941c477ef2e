#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "inbound/listener/listen_socket.hpp"
#include "session/address.hpp"

namespace tarvonic::inbound::tproxy {

inline constexpr std::string_view kNotRedirected =
    "connection was not redirected: no original destination";
inline constexpr std::string_view kNoOriginalDestination =
    "datagram without its original destination";

// One datagram of the redirect socket: its length, sender and the address it was sent to.
struct RedirectedDatagram {
  std::size_t len = 0;
  SocketAddr client;
  SocketAddr destination;
};

// What the transparent-redirect inbound needs of the system. On Linux: TCP taken by an nftables
// or iptables redirect, the original destination read from the connection tracking
// (SO_ORIGINAL_DST); UDP taken by a tproxy rule, received on a transparent socket that reports
// each datagram's original destination, and answered from sockets bound to that foreign address.
struct TproxyPlatform {
  // One listening socket per worker, each accepting for its own worker.
  static Result<std::vector<boost::asio::ip::tcp::acceptor>> listen_tcp(
      const std::vector<boost::asio::any_io_executor>& workers, const SocketAddr& addr,
      const listener::InboundSocketOptions& options);
  // The destination the client addressed. A connection made to the listener itself is refused,
  // so that it is never dispatched back to us.
  static Result<SocketAddr> tcp_destination(const boost::asio::ip::tcp::socket& stream);

  static Result<boost::asio::ip::udp::socket> bind_udp(const boost::asio::any_io_executor& ex,
                                                       const SocketAddr& addr);
  static boost::asio::awaitable<Result<RedirectedDatagram>> recv_udp(
      boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> buf);

  // A socket bound to a foreign address (IPv4-mapped addresses bind as IPv4), able to send from it.
  static Result<common::UniqueFd> bind_udp_reply(const SocketAddr& source);
  // Never waits: a reply that finds the socket's buffer full fails.
  static Result<void> send_udp_reply(const common::UniqueFd& socket,
                                     std::span<const std::uint8_t> payload,
                                     const SocketAddr& client);
};

// ::ffff:a.b.c.d for a.b.c.d; IPv6 addresses stay as they are.
SocketAddr to_v6_form(const SocketAddr& addr);

}  // namespace tarvonic::inbound::tproxy
