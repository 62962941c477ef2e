#pragma once

#include <string>

#include "outbound/outbound.hpp"

namespace tarvonic::outbound::reject {

// An outbound that fails every request at once, without any I/O, with one fixed error.
class RefusingConnector : public OutboundConnector {
 public:
  RefusingConnector(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  awaitable<Result<ProxyStreamPtr>> connect_stream(const std::shared_ptr<Context>& context,
                                                   const Session& session,
                                                   const DialOptions& dial) override;
  awaitable<Result<OutboundDatagramPtr>> connect_datagram(const std::shared_ptr<Context>& context,
                                                          const Session& session,
                                                          const DialOptions& dial) override;

 private:
  ErrorKind kind_;
  std::string text_;
};

inline constexpr std::string_view kRejectText = "dropped";

// The "REJECT" outbound.
class RejectConnector final : public RefusingConnector {
 public:
  RejectConnector() : RefusingConnector(ErrorKind::Other, std::string(kRejectText)) {}
};

}  // namespace tarvonic::outbound::reject
