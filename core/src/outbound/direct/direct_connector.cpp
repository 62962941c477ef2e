#include "outbound/direct/direct_connector.hpp"

#include <boost/asio/this_coro.hpp>

#include "component/dialer/tcp_dialer.hpp"
#include "component/dialer/udp.hpp"
#include "context/context.hpp"
#include "outbound/direct/direct_datagram.hpp"
#include "outbound/direct/stream_adapter.hpp"

namespace tarvonic::outbound::direct {

namespace {

using component::dialer::bind_outbound_udp_socket;
using component::dialer::DialedStream;
using component::dialer::TcpDialer;

}  // namespace

awaitable<Result<ProxyStreamPtr>> DirectConnector::connect_stream(
    const std::shared_ptr<Context>& context, const Session& session, const DialOptions& dial) {
  auto stream = co_await TcpDialer::connect(context, session.destination, dial);
  if (!stream) co_return fail(stream.error());
  // A relay passes on writes that its peer already sized; holding the small ones back for an
  // acknowledgement that the far side delays stalls request-and-answer traffic by 40 ms.
  boost::system::error_code ignored;
  stream->set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  co_return std::make_unique<StreamAdapter<DialedStream>>(std::move(*stream));
}

awaitable<Result<OutboundDatagramPtr>> DirectConnector::connect_datagram(
    const std::shared_ptr<Context>& context, const Session& session, const DialOptions& dial) {
  auto ex = co_await boost::asio::this_coro::executor;
  const Address& dest = session.destination;
  auto made = [&](Result<boost::asio::ip::udp::socket> socket) -> Result<OutboundDatagramPtr> {
    if (!socket) return fail(socket.error());
    return std::make_unique<DirectDatagram>(std::move(*socket), context);
  };
  if (dest.is_socket()) {
    co_return made(bind_outbound_udp_socket(ex, dest.socket_addr().address().is_v6(), dial));
  }
  auto resolved = co_await context->resolve(dest.domain().host, dest.domain().port);
  if (!resolved) co_return fail(resolved.error());
  bool has_v4 = false;
  bool has_v6 = false;
  for (const auto& a : *resolved) (a.address().is_v4() ? has_v4 : has_v6) = true;
  if (!has_v4 && !has_v6) co_return fail(ErrorKind::Other, "resolved empty address");
  // Every address of one family makes the same kind of socket, so one attempt per family.
  std::optional<Error> last;
  for (bool v6 : {context->ipv6_first(), !context->ipv6_first()}) {
    if (!(v6 ? has_v6 : has_v4)) continue;
    auto socket = bind_outbound_udp_socket(ex, v6, dial);
    if (socket) co_return made(std::move(socket));
    last = socket.error();
  }
  co_return fail(*last);
}

}  // namespace tarvonic::outbound::direct
