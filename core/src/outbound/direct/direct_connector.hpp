/*
 * Offers direct TCP and UDP connections behind the common outbound interface.
 */
#pragma once

#include "outbound/outbound.hpp"

namespace tarvonic::outbound::direct {

// The "DIRECT" outbound: connects to the session's destination itself. No state.
class DirectConnector final : public OutboundConnector {
 public:
  awaitable<Result<ProxyStreamPtr>> connect_stream(const std::shared_ptr<Context>& context,
                                                   const Session& session,
                                                   const DialOptions& dial) override;
  // For a domain destination the lookup here only chooses the socket's address family; the
  // returned datagram resolves its targets itself when they are sent to.
  awaitable<Result<OutboundDatagramPtr>> connect_datagram(const std::shared_ptr<Context>& context,
                                                          const Session& session,
                                                          const DialOptions& dial) override;
};

}  // namespace tarvonic::outbound::direct
