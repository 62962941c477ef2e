#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app/listen_addr.hpp"
#include "association/udp_reply_writer.hpp"
#include "common/error.hpp"
#include "inbound/socks/socks_server.hpp"
#include "session/address.hpp"

namespace tarvonic::inbound::socks {

inline constexpr std::size_t kUdpRecvBuffer = 2048;
inline constexpr std::chrono::seconds kUdpDefaultExpiry{60};

// One client datagram's SOCKS5 UDP header: target and where the payload starts.
struct UdpRequestHeader {
  Address target;
  std::size_t header_len = 0;
};

enum class UdpHeaderFault { Invalid, Fragmented };

// RSV (any), FRAG (0 only), then the address form.
std::expected<UdpRequestHeader, UdpHeaderFault> parse_udp_request_header(
    std::span<const std::uint8_t> datagram);

// RSV, FRAG 0, the source (an IPv4-mapped IPv6 address written as IPv4), then the data.
Result<std::vector<std::uint8_t>> build_udp_reply(const Address& source,
                                                  std::span<const std::uint8_t> data);

// How much of a bad datagram its log line shows.
inline constexpr std::size_t kLoggedDatagramBytes = 64;

// b"..." with printable ASCII as itself and every other byte escaped; past `shown` bytes the
// rest is only counted.
std::string escape_bytes(std::span<const std::uint8_t> bytes,
                         std::size_t shown = kLoggedDatagramBytes);

// Writes the replies of the associations from the relay's socket.
class Socks5UdpReplyWriter final : public association::UdpReplyWriter {
 public:
  explicit Socks5UdpReplyWriter(std::shared_ptr<boost::asio::ip::udp::socket> socket)
      : socket_(std::move(socket)) {}
  boost::asio::awaitable<Result<void>> send_to(std::span<const std::uint8_t> data,
                                               const Address& from, const SocketAddr& to) override;

 private:
  std::shared_ptr<boost::asio::ip::udp::socket> socket_;
};

class Socks5UdpServer {
 public:
  // Binds the relay socket and serves datagrams until cancelled; ends early only with an
  // error (no address to bind).
  static awaitable<Result<void>> run(std::shared_ptr<const SocksServer> server,
                                     app::ServerAddr listen);
};

}  // namespace tarvonic::inbound::socks
