#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>

#include "dravik/dns/nameserver.hpp"
#include "dravik/dns/transport/transport.hpp"

namespace tarvonic::dns::transport {

// Room for the largest UDP datagram: EDNS answers run past 512 bytes, and a cut reply would not
// decode.
inline constexpr std::size_t kUdpReplyBuffer = 65535;

// DNS over UDP: one socket per exchange, one datagram out, the matching datagram back. A
// truncated reply is asked again over TCP of the same server.
class UdpTransport : public DnsTransport {
 public:
  UdpTransport(std::optional<std::string> interface, SocketAddr addr)
      : interface_(std::move(interface)), addr_(addr) {}

  boost::asio::awaitable<TransportResult<Message>> exchange(const Message& message) override;

 private:
  std::optional<std::string> interface_;
  SocketAddr addr_;
};

// A close-on-exec UDP socket of the server's family bound to the wildcard address (dual-stack
// for IPv6), tied to the options' interface when one is named, and connected to `server` so
// that only datagrams from its address and port arrive.
Result<boost::asio::ip::udp::socket> connect_udp(boost::asio::any_io_executor ex,
                                                 const SocketAddr& server,
                                                 const net::SocketOptions& options);

// Whether `reply` answers `query`: the same message id and the same questions (names compared
// without regard to case).
bool reply_matches(const Message& query, const Message& reply);

}  // namespace tarvonic::dns::transport
