#pragma once

#include <memory>

#include "outbound/outbound.hpp"
#include "outbound/trojanx/trojanx_request.hpp"
#include "outbound/trojanx/trojanx_settings.hpp"

namespace tarvonic::outbound::trojanx {

// The steps every trojanx outbound shares, whatever transport gave it the stream.

// Writes the connect request for the session's destination at the start of `stream`; the
// stream is then the session's. On a write error the stream is dropped.
awaitable<Result<ProxyStreamPtr>> start_connect(ProxyStreamPtr stream,
                                                const TrojanxSettings& settings,
                                                const Session& session);

// Stream mode: writes the datagram-relay request on `stream` and frames datagrams on it.
awaitable<Result<OutboundDatagramPtr>> start_stream_datagram(ProxyStreamPtr stream,
                                                             TrojanxRequest request);

// Session mode: a UDP socket to the relay's UDP server, bound like every outbound socket. The
// server is the relay's master address with `udp_port` when that is set, else the address in
// the session data. The relay address is resolved in either case.
awaitable<Result<OutboundDatagramPtr>> start_session_datagram(
    const std::shared_ptr<Context>& context, const TrojanxSettings& settings,
    const TrojanxRequest& request, const DialOptions& dial);

// The two operations of a trojanx outbound over a transport whose `connect(context, dial)`
// yields a fresh stream to the relay (one TLS connection, an smux stream, a QUIC stream).
template <class Transport>
awaitable<Result<ProxyStreamPtr>> connect_stream_over(Transport& transport,
                                                      const std::shared_ptr<Context>& context,
                                                      const TrojanxSettings& settings,
                                                      const Session& session,
                                                      const DialOptions& dial) {
  auto stream = co_await transport.connect(context, dial);
  if (!stream) co_return fail(stream.error());
  co_return co_await start_connect(std::move(*stream), settings, session);
}

template <class Transport>
awaitable<Result<OutboundDatagramPtr>> connect_datagram_over(
    Transport& transport, const std::shared_ptr<Context>& context, const TrojanxSettings& settings,
    const Session& session, const DialOptions& dial) {
  auto request = TrojanxRequest::build(settings, session);
  if (request.session_data) {
    co_return co_await start_session_datagram(context, settings, request, dial);
  }
  auto stream = co_await transport.connect(context, dial);
  if (!stream) co_return fail(stream.error());
  co_return co_await start_stream_datagram(std::move(*stream), std::move(request));
}

}  // namespace tarvonic::outbound::trojanx
