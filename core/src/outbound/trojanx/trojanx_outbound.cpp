/*
 * Opens a trojanx session once the transport is settled, either on a stream it is handed or on a
 * UDP socket it binds itself. The stream paths write one request header and then give the stream
 * up, to the caller or to a datagram wrapper. The session path writes no header: it picks a server
 * address, connects a socket and passes on the session's id and routes.
 */
#include "outbound/trojanx/trojanx_outbound.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "component/dialer/udp.hpp"
#include "context/context.hpp"
#include "dravik-tracing/log.hpp"
#include "outbound/trojanx/session_data.hpp"
#include "outbound/trojanx/trojanx_datagram.hpp"

namespace tarvonic::outbound::trojanx {

namespace {

namespace asio = boost::asio;
constexpr const char* kLogTarget = "tarvonic::proxy::trojanx::connector";

}  // namespace

// No reply is awaited, so success means the header was written, not that the relay accepted it.
awaitable<Result<ProxyStreamPtr>> start_connect(ProxyStreamPtr stream,
                                                const TrojanxSettings& settings,
                                                const Session& session) {
  const request_kind::Connect kind{TrojanxRequest::build(settings, session), session.destination};
  if (auto r = co_await send_request_header(kind, *stream); !r) co_return fail(r.error());
  co_return std::move(stream);
}

awaitable<Result<OutboundDatagramPtr>> start_stream_datagram(ProxyStreamPtr stream,
                                                             TrojanxRequest request) {
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  const TrojanxRequestKind kind = request_kind::Datagram{request};
  if (auto r = co_await send_request_header(kind, *stream); !r) co_return fail(r.error());
  // The header was built from a copy of the request, which leaves the original free to be moved
  // into the wrapper here.
  co_return std::make_unique<TrojanxStreamDatagram>(std::shared_ptr<ProxyStream>(std::move(stream)),
                                                    std::move(request));
}

awaitable<Result<OutboundDatagramPtr>> start_session_datagram(
    const std::shared_ptr<Context>& context, const TrojanxSettings& settings,
    const TrojanxRequest& request, const DialOptions& dial) {
  // The caller must have checked that session_data is set, as connect_datagram_over does.
  const SessionData& data = *request.session_data;
  auto pick = co_await settings.remote->select(context);
  if (!pick) co_return fail(pick.error());
  SocketAddr server = data.udp_server_addr;
  if (settings.udp_port) {
    // Only the udp_port path demands IPv4; a server taken from the session data may be IPv6, and
    // the socket is then bound for that family.
    if (!pick->master.address().is_v4()) {
      co_return fail(ErrorKind::InvalidInput, "trojanx udp_port needs an IPv4 relay address, got " +
                                                  to_string(pick->master));
    }
    server = SocketAddr(pick->master.address(), static_cast<std::uint16_t>(*settings.udp_port));
  }
  TV_DEBUG(kLogTarget, "trojanx using udp server addr: {}", to_string(server));
  auto ex = co_await asio::this_coro::executor;
  auto socket = component::dialer::bind_outbound_udp_socket(ex, server.address().is_v6(), dial);
  if (!socket) co_return fail(socket.error());
  // Connecting a UDP socket only fixes its peer and sends nothing. as_tuple delivers a failure as
  // ec instead of an exception.
  auto [ec] = co_await socket->async_connect(to_udp(server), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_code(ec));
  auto made = TrojanxUdpSocket::create(std::move(*socket), request, data.session_id, data.routes);
  if (!made) co_return fail(made.error());
  co_return std::move(*made);
}

}  // namespace tarvonic::outbound::trojanx
