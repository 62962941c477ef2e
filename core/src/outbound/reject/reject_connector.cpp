#include "proxy/reject/reject_connector.hpp"

namespace tarvonic::proxy::reject {

awaitable<Result<ProxyStreamPtr>> RefusingConnector::connect_stream(const std::shared_ptr<Context>&,
                                                                    const Session&,
                                                                    const DialOptions&) {
  co_return fail(kind_, text_);
}

awaitable<Result<OutboundDatagramPtr>> RefusingConnector::connect_datagram(
    const std::shared_ptr<Context>&, const Session&, const DialOptions&) {
  co_return fail(kind_, text_);
}

}  // namespace tarvonic::proxy::reject
