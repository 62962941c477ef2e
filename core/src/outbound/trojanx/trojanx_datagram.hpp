#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "outbound/outbound.hpp"
#include "outbound/trojanx/trojanx_frame.hpp"
#include "outbound/trojanx/trojanx_request.hpp"

namespace tarvonic::outbound::trojanx {

// Stream mode: every datagram travels as a trojanx frame with a payload on one stream that
// began with a datagram-relay request.
class TrojanxStreamDatagram final : public OutboundDatagram {
 public:
  TrojanxStreamDatagram(std::shared_ptr<ProxyStream> stream, TrojanxRequest request)
      : stream_(std::move(stream)), request_(std::move(request)) {}

  DatagramHalves split() && override;

 private:
  std::shared_ptr<ProxyStream> stream_;
  TrojanxRequest request_;
};

// The source of a datagram frame from the relay.
Result<Address> datagram_source(const TrojanxParams& params);

// Session mode: datagrams go over UDP to the relay's UDP server, each with the short header
// that names the session, the route and the line.
class TrojanxUdpSocket final : public OutboundDatagram {
 public:
  // `socket` is connected to the UDP server. The route id is looked up in `routes` under the
  // rewritten route name of the request; fails for a route name that cannot be sent.
  static Result<std::unique_ptr<TrojanxUdpSocket>> create(
      boost::asio::ip::udp::socket socket, const TrojanxRequest& request, std::uint32_t session_id,
      const std::map<std::string, std::uint32_t>& routes);

  const SessionDatagramHeader& header() const { return header_; }

  DatagramHalves split() && override;

 private:
  TrojanxUdpSocket(boost::asio::ip::udp::socket socket, SessionDatagramHeader header)
      : socket_(std::make_shared<boost::asio::ip::udp::socket>(std::move(socket))),
        header_(header) {}

  std::shared_ptr<boost::asio::ip::udp::socket> socket_;
  SessionDatagramHeader header_;
};

}  // namespace tarvonic::outbound::trojanx
