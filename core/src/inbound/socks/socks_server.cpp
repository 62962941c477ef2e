/*
 * Starts the SOCKS server's TCP acceptor, its UDP relay or both, and counts the open associations
 * per client IP. The relay asks that registry about each well-formed datagram, and a mutex guards
 * it because its callers may be on different threads.
 */
#include "inbound/socks/socks_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "inbound/socks/acceptor.hpp"
#include "inbound/socks/socks5_udp.hpp"

namespace tarvonic::inbound::socks {

void AssociateRegistry::add(const boost::asio::ip::address& ip) {
  std::lock_guard lock(mutex_);
  // A new address starts at 0. Two connections from one IP make 2, so closing one leaves the
  // other's permission in place.
  ++open_[ip];
}

void AssociateRegistry::remove(const boost::asio::ip::address& ip) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(ip);
  if (it != open_.end() && --it->second == 0) open_.erase(it);
}

bool AssociateRegistry::allowed(const boost::asio::ip::address& ip) const {
  std::lock_guard lock(mutex_);
  return open_.contains(ip);
}

awaitable<Result<void>> SocksServer::run(std::shared_ptr<const SocksServer> server,
                                         app::ServerAddr listen) {
  using namespace boost::asio::experimental::awaitable_operators;
  const bool tcp = has_tcp(server->mode);
  const bool udp = has_udp(server->mode);
  // Without an address of its own the relay uses the TCP one; TCP and UDP ports don't clash.
  auto udp_addr = server->udp_relay_addr.value_or(listen);
  // The first part to end ends the server; the other one is cancelled with it.
  if (tcp && udp) {
    auto first =
        co_await (SocksTcpAcceptor::run(server, listen) || Socks5UdpServer::run(server, udp_addr));
    co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  }
  if (tcp) co_return co_await SocksTcpAcceptor::run(server, listen);
  if (udp) co_return co_await Socks5UdpServer::run(server, udp_addr);
  co_return fail(ErrorKind::InvalidInput, "socks server mode has neither TCP nor UDP");
}

}  // namespace tarvonic::inbound::socks
