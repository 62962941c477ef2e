#pragma once

#include "outbound/outbound.hpp"
#include "outbound/tls/tls_connector.hpp"
#include "outbound/trojanx/trojanx_settings.hpp"

namespace tarvonic::outbound::trojanx {

// trojanx over one TLS connection per session, without multiplexing: every stream, and every
// datagram flow without session data, gets a TLS connection of its own. Holds no state.
class TrojanxConnector final : public OutboundConnector {
 public:
  TrojanxConnector(tls::TlsConnector tls, TrojanxSettings settings)
      : tls_(std::move(tls)), settings_(std::move(settings)) {}

  const tls::TlsConnector& tls() const { return tls_; }
  const TrojanxSettings& settings() const { return settings_; }

  // A new TLS connection to the relay, as a stream.
  awaitable<Result<ProxyStreamPtr>> connect(const std::shared_ptr<Context>& context,
                                            const DialOptions& dial);

  awaitable<Result<ProxyStreamPtr>> connect_stream(const std::shared_ptr<Context>& context,
                                                   const Session& session,
                                                   const DialOptions& dial) override;
  awaitable<Result<OutboundDatagramPtr>> connect_datagram(const std::shared_ptr<Context>& context,
                                                          const Session& session,
                                                          const DialOptions& dial) override;

 private:
  tls::TlsConnector tls_;
  TrojanxSettings settings_;
};

}  // namespace tarvonic::outbound::trojanx
