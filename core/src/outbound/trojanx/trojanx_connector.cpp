/*
 * Opens TLS connections to the relay and hands the trojanx exchange on top of them to shared
 * helpers. The two session methods pass the connector itself and its settings along, while connect
 * supplies the wrapped TLS stream.
 */
#include "outbound/trojanx/trojanx_connector.hpp"

#include "outbound/trojanx/tls_stream.hpp"
#include "outbound/trojanx/trojanx_outbound.hpp"

namespace tarvonic::outbound::trojanx {

// The coroutine keeps references, so `context` and `dial` must outlive the wait for its result.
awaitable<Result<ProxyStreamPtr>> TrojanxConnector::connect(const std::shared_ptr<Context>& context,
                                                            const DialOptions& dial) {
  auto tls = co_await tls_.connect(context, dial);
  if (!tls) co_return fail(tls.error());
  co_return std::make_unique<TlsProxyStream>(std::move(*tls));
}

awaitable<Result<ProxyStreamPtr>> TrojanxConnector::connect_stream(
    const std::shared_ptr<Context>& context, const Session& session, const DialOptions& dial) {
  // Returns the helper's awaitable without a coroutine frame of its own.
  return connect_stream_over(*this, context, settings_, session, dial);
}

awaitable<Result<OutboundDatagramPtr>> TrojanxConnector::connect_datagram(
    const std::shared_ptr<Context>& context, const Session& session, const DialOptions& dial) {
  return connect_datagram_over(*this, context, settings_, session, dial);
}

}  // namespace tarvonic::outbound::trojanx
