#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "inbound/tun/tcp/tun_tcp_stream.hpp"
#include "session/address.hpp"

namespace tarvonic::dispatcher {
class Dispatcher;
}

namespace tarvonic::inbound::tun {

inline constexpr std::string_view kTunInboundName = "TUN";

// One TCP flow of the tun carried to its outbound: a "TUN" session through the dispatcher's TCP
// road, then the stream is released, which closes what is left of the flow on the stack's side.
struct TunTcpSession {
  // Never fails: every error ends in a log line.
  static boost::asio::awaitable<void> run(SocketAddr client, SocketAddr target,
                                          std::shared_ptr<dispatcher::Dispatcher> dispatcher,
                                          std::unique_ptr<tcp::TunTcpStream> stream);
};

}  // namespace tarvonic::inbound::tun
