/*
 * Turns a UDP reply into a complete packet and queues it on the tun channel. `send_to` first calls
 * `build`, which brings the remote's address into the client's address family, and then waits
 * until the channel takes the packet. An error from `build` returns before anything is queued.
 */
#include "inbound/tun/udp/tun_udp_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "inbound/tun/ip_packet.hpp"

namespace tarvonic::inbound::tun {

namespace asio = boost::asio;

Result<std::vector<std::uint8_t>> TunUdpWriter::build(std::span<const std::uint8_t> data,
                                                      const Address& from, const SocketAddr& to) {
  if (from.is_domain()) return fail(ErrorKind::InvalidInput, std::string(kTunDomainSource));
  const SocketAddr& remote = from.socket_addr();
  SocketAddr src = remote;
  if (to.address().is_v4() && remote.address().is_v6()) {
    auto v6 = remote.address().to_v6();
    if (!v6.is_v4_mapped()) return fail(ErrorKind::InvalidData, std::string(kSourceTypeUnmatch));
    src = SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), remote.port());
  } else if (to.address().is_v6() && remote.address().is_v4()) {
    src = SocketAddr(asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()),
                     remote.port());
  }
  return build_udp_packet(src, to, data);
}

asio::awaitable<Result<void>> TunUdpWriter::send_to(std::span<const std::uint8_t> data,
                                                    const Address& from, const SocketAddr& to) {
  auto packet = build(data, from, to);
  if (!packet) co_return std::unexpected(packet.error());
  auto [ec] = co_await tun_tx_->async_send(boost::system::error_code{}, std::move(*packet),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::BrokenPipe, std::string(kTunTxClosed));
  co_return Result<void>{};
}

}  // namespace tarvonic::inbound::tun
