/*
 * Refuses stream and datagram connections alike with an Unsupported error, reading neither
 * context, session nor dial options. Both are coroutines, so a caller gets the error by awaiting
 * the result, not from the call itself.
 */
#include "proxy/direct/direct_connector.hpp"

namespace tarvonic::proxy::direct {

awaitable<Result<ProxyStreamPtr>> DirectConnector::connect_stream(const std::shared_ptr<Context>&,
                                                                  const Session&,
                                                                  const DialOptions&) {
  co_return fail(ErrorKind::Unsupported, "direct: not supported yet");
}

awaitable<Result<OutboundDatagramPtr>> DirectConnector::connect_datagram(
    const std::shared_ptr<Context>&, const Session&, const DialOptions&) {
  co_return fail(ErrorKind::Unsupported, "direct: not supported yet");
}

}  // namespace tarvonic::proxy::direct
