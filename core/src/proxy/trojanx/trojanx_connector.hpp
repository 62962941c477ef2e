/*
 * Couples a TLS connector with the trojanx settings used on top of it. Both are moved in at
 * construction, and the accessors lend references into the connector, so a caller must not keep
 * them longer than it lives.
 */
#pragma once

#include "proxy/reject/reject_connector.hpp"
#include "proxy/tls/tls_connector.hpp"
#include "proxy/trojanx/trojanx_settings.hpp"

namespace tarvonic::proxy::trojanx {

// trojanx over one TLS connection per session, without multiplexing. Starts idle.
class TrojanxConnector final : public reject::RefusingConnector {
 public:
  TrojanxConnector(tls::TlsConnector tls, TrojanxSettings settings)
      : RefusingConnector(ErrorKind::Unsupported, "trojanx over TLS: not supported yet"),
        tls_(std::move(tls)),
        settings_(std::move(settings)) {}

  const tls::TlsConnector& tls() const { return tls_; }
  const TrojanxSettings& settings() const { return settings_; }

 private:
  tls::TlsConnector tls_;
  TrojanxSettings settings_;
};

}  // namespace tarvonic::proxy::trojanx
