#include "outbound/reject/reject_connector.hpp"

namespace tarvonic::outbound::reject {

awaitable<Result<ProxyStreamPtr>> RefusingConnector::connect_stream(const std::shared_ptr<Context>&,
                                                                    const Session&,
                                                                    const DialOptions&) {
  co_return fail(kind_, text_);
}

awaitable<Result<OutboundDatagramPtr>> RefusingConnector::connect_datagram(
    const std::shared_ptr<Context>&, const Session&, const DialOptions&) {
  co_return fail(kind_, text_);
}

}  // namespace tarvonic::outbound::reject
