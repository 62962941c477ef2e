/*
 * Moves datagrams to and from the relay in two ways, as frames on a stream or as UDP packets.
 * Splitting either kind yields a receiving and a sending half that share the stream or socket
 * through a shared_ptr, so the halves can be used and destroyed independently. On a stream the
 * source address comes from the frame's parameters by way of datagram_source; over UDP it is a
 * SOCKS5 address at the front of the packet. The session header is worked out once, in create, and
 * reused for each UDP send.
 */
#include "outbound/trojanx/trojanx_datagram.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/utf8.hpp"
#include "dravik-tracing/log.hpp"
#include "transport/socks5/stream_read.hpp"

namespace tarvonic::outbound::trojanx {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr const char* kLogTarget = "tarvonic::proxy::trojanx";

class StreamRecvHalf final : public OutboundDatagramRecvHalf {
 public:
  explicit StreamRecvHalf(std::shared_ptr<ProxyStream> stream) : stream_(std::move(stream)) {}

  awaitable<Result<std::pair<std::size_t, Address>>> recv_from(
      std::span<std::uint8_t> buf) override {
    // The order follows the wire: frame, two length bytes, payload. An error midway leaves the
    // stream inside a frame, so the next call would not start at a frame boundary; callers have to
    // treat an error as the end of the flow.
    auto params = co_await read_trojanx_frame(*stream_);
    if (!params) co_return fail(params.error());
    auto source = datagram_source(*params);
    if (!source) co_return fail(source.error());
    std::array<std::uint8_t, 2> len_bytes{};
    if (auto r = co_await transport::read_exact(*stream_, len_bytes); !r) co_return fail(r.error());
    // Big-endian: the bytes 0x01 0x2C give 1 x 256 + 44 = 300. The largest possible length is
    // 65535, so a buffer of that size can take any datagram.
    const std::size_t len = std::size_t{len_bytes[0]} << 8 | len_bytes[1];
    if (len > buf.size()) {
      co_return fail(
          ErrorKind::InvalidData,
          fmt::format("trojanx datagram of {} bytes exceeds the {}-byte buffer", len, buf.size()));
    }
    if (auto r = co_await transport::read_exact(*stream_, buf.first(len)); !r)
      co_return fail(r.error());
    co_return std::pair{len, std::move(*source)};
  }

 private:
  std::shared_ptr<ProxyStream> stream_;
};

class StreamSendHalf final : public OutboundDatagramSendHalf {
 public:
  StreamSendHalf(std::shared_ptr<ProxyStream> stream, TrojanxRequest request)
      : stream_(std::move(stream)), request_(std::move(request)) {}

  awaitable<Result<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                         const Address& target) override {
    // Route and target are set anew for each datagram, since one flow may send to different
    // targets.
    TrojanxParams params;
    if (auto r = set_route(params, request_); !r) co_return fail(r.error());
    set_target(params, target);
    auto head = encode_trojanx_frame(params, buf.size());
    if (!head) co_return fail(head.error());
    // Head and payload are two separate writes, so sends on this half must not overlap: a second
    // head landing between them would be read as payload.
    if (auto r = co_await write_all(*stream_, *head); !r) co_return fail(r.error());
    if (auto r = co_await write_all(*stream_, buf); !r) co_return fail(r.error());
    // Counts the payload alone, without the frame head.
    co_return buf.size();
  }

  // Ends only the sending side; the receiving half can go on reading from the shared stream.
  awaitable<Result<void>> close() override { co_return co_await stream_->shutdown(); }

 private:
  std::shared_ptr<ProxyStream> stream_;
  TrojanxRequest request_;
};

class UdpRecvHalf final : public OutboundDatagramRecvHalf {
 public:
  explicit UdpRecvHalf(std::shared_ptr<udp::socket> socket) : socket_(std::move(socket)) {}

  awaitable<Result<std::pair<std::size_t, Address>>> recv_from(
      std::span<std::uint8_t> buf) override {
    // One receive takes one whole datagram, address included, so the buffer needs room for the
    // address as well as the payload.
    auto [ec, n] = co_await socket_->async_receive(asio::buffer(buf.data(), buf.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::from_code(ec));
    auto source = parse_socks5_addr(buf.first(n));
    if (!source) {
      TV_ERROR(kLogTarget, "trojanx udp socket recv_from error: {}", source.error().text());
      co_return fail(source.error());
    }
    const std::size_t used = source->second;
    // Moves the payload to the start of the buffer, where the caller expects it. If 11 bytes
    // arrive and the address takes 7, the last 4 move forward and 4 is returned. The ranges can
    // overlap, which rules out memcpy.
    std::memmove(buf.data(), buf.data() + used, n - used);
    co_return std::pair{n - used, std::move(source->first)};
  }

 private:
  std::shared_ptr<udp::socket> socket_;
};

class UdpSendHalf final : public OutboundDatagramSendHalf {
 public:
  UdpSendHalf(std::shared_ptr<udp::socket> socket, SessionDatagramHeader header)
      : socket_(std::move(socket)), header_(header) {}

  awaitable<Result<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                         const Address& target) override {
    // Header, target and payload are joined into one buffer because a UDP packet has to leave in a
    // single send.
    auto datagram = encode_session_datagram(target, header_, buf);
    if (!datagram) co_return fail(datagram.error());
    auto [ec, n] =
        co_await socket_->async_send(asio::buffer(*datagram), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::from_code(ec));
    co_return n;
  }

  // UDP has no end-of-data signal to send. The socket closes when its last shared owner is gone.
  awaitable<Result<void>> close() override { co_return Result<void>{}; }

 private:
  std::shared_ptr<udp::socket> socket_;
  SessionDatagramHeader header_;
};

}  // namespace

Result<Address> datagram_source(const TrojanxParams& params) {
  // IPv6 sources travel as 16 octets, under the IPv4 type as our own requests write them.
  constexpr std::size_t kV6Len = 16;
  // Has to come before the switch, where 16 octets under the IPv4 type would pass the length check
  // and be cut to their first four. Domain names are left out because text can be 16 bytes long
  // too, as "example.com:8080" is.
  const bool v6_field =
      params.address.size() == kV6Len && (params.address_type == TrojanxAddressType::IPv4 ||
                                          params.address_type == TrojanxAddressType::IPv6);
  if (v6_field) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), params.address.data(), b.size());
    return Address(SocketAddr(asio::ip::address_v6(b), static_cast<std::uint16_t>(params.port)));
  }
  switch (params.address_type) {
    case TrojanxAddressType::IPv4: {
      // Guards the four-byte copy below. A longer field is accepted, and only its first four
      // octets count.
      if (params.address.size() < 4) {
        return fail(ErrorKind::InvalidData,
                    fmt::format("trojanx IPv4 address of {} bytes", params.address.size()));
      }
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), params.address.data(), b.size());
      return Address(SocketAddr(asio::ip::address_v4(b), static_cast<std::uint16_t>(params.port)));
    }
    case TrojanxAddressType::DomainName: {
      std::string text(params.address.begin(), params.address.end());
      // The port of a domain source is taken from the text, not from params.port. The last colon
      // must exist and have a host before it, so "localhost:53" passes while "localhost" and ":53"
      // are refused.
      const auto colon = text.rfind(':');
      if (!common::is_utf8(text) || colon == std::string::npos || colon == 0) {
        return fail(ErrorKind::InvalidData, "invalid trojanx domain address, want host:port");
      }
      auto address = Address::from_str(text);
      if (!address) return fail(ErrorKind::InvalidData, "invalid trojanx domain address");
      return address;
    }
    // Also reached by an IPv6 type whose field is not 16 octets long.
    default:
      return fail(ErrorKind::InvalidData, fmt::format("invalid trojanx address type: {}",
                                                      address_type_name(params.address_type)));
  }
}

// Callable only on an rvalue, because the request is moved into the sending half and the object is
// spent afterwards. The stream pointer is copied to both halves.
DatagramHalves TrojanxStreamDatagram::split() && {
  return DatagramHalves{std::make_unique<StreamRecvHalf>(stream_),
                        std::make_unique<StreamSendHalf>(stream_, std::move(request_))};
}

Result<std::unique_ptr<TrojanxUdpSocket>> TrojanxUdpSocket::create(
    udp::socket socket, const TrojanxRequest& request, std::uint32_t session_id,
    const std::map<std::string, std::uint32_t>& routes) {
  // The lookup below must use the rewritten name: with a source name, "smart_1" can become
  // "line_1", which has an id of its own.
  auto route = rewrite_router_name(request.router_name, request.source_name);
  if (!route) return fail(route.error());
  SessionDatagramHeader header;
  header.session_id = session_id;
  // An unknown route name is not an error; the header then keeps its default route. A known id is
  // cut to its low byte, so 300 becomes 44.
  if (auto it = routes.find(route->route_name); it != routes.end()) {
    header.route = static_cast<std::uint8_t>(it->second & 0xff);
  }
  header.line = route->source_name ? parse_route_suffix(*route->source_name) : 0;
  header.outbound_addr = request.outbound_addr;
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<TrojanxUdpSocket>(new TrojanxUdpSocket(std::move(socket), header));
}

DatagramHalves TrojanxUdpSocket::split() && {
  return DatagramHalves{std::make_unique<UdpRecvHalf>(socket_),
                        std::make_unique<UdpSendHalf>(socket_, header_)};
}

}  // namespace tarvonic::outbound::trojanx
