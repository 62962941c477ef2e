/*
 * Opens trojanx streams and datagram associations, handing a connected TLS stream to the start
 * functions together with the settings or a request built from them. A failed TLS connect ends
 * either call with its error, before any trojanx step runs.
 */
#include "proxy/trojanx/trojanx_connector.hpp"

#include "proxy/trojanx/tls_stream.hpp"
#include "proxy/trojanx/trojanx_outbound.hpp"

namespace tarvonic::proxy::trojanx {

awaitable<Result<ProxyStreamPtr>> TrojanxConnector::connect_stream(
    const std::shared_ptr<Context>& context, const Session& session, const DialOptions& dial) {
  auto tls = co_await tls_.connect(context, dial);
  if (!tls) co_return fail(tls.error());
  co_return co_await start_connect(std::make_unique<TlsProxyStream>(std::move(*tls)), settings_,
                                   session);
}

awaitable<Result<OutboundDatagramPtr>> TrojanxConnector::connect_datagram(
    const std::shared_ptr<Context>& context, const Session& session, const DialOptions& dial) {
  auto request = TrojanxRequest::build(settings_, session);
  // Chosen before dialing: a request with session data goes to start_session_datagram with the
  // dial options, and tls_ is not used.
  if (request.session_data) {
    co_return co_await start_session_datagram(context, settings_, request, dial);
  }
  auto tls = co_await tls_.connect(context, dial);
  if (!tls) co_return fail(tls.error());
  co_return co_await start_stream_datagram(std::make_unique<TlsProxyStream>(std::move(*tls)),
                                           std::move(request));
}

}  // namespace tarvonic::proxy::trojanx
