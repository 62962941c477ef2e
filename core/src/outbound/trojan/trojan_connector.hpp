#pragma once

#include <string>
#include <string_view>

#include "outbound/outbound.hpp"
#include "outbound/tls/tls_connector.hpp"

namespace tarvonic::outbound::trojan {

// The credential a trojan server checks: SHA-224 of the password, 56 lowercase hex digits.
Result<std::string> password_hash(std::string_view password);

// The `trojan` outbound: one new TLS connection per stream or datagram flow, opened with the
// trojan request. Holds no per-session state.
class TrojanConnector final : public OutboundConnector {
 public:
  TrojanConnector(tls::TlsConnector tls, std::string password_hash)
      : tls_(std::move(tls)), password_hash_(std::move(password_hash)) {}

  const tls::TlsConnector& tls() const { return tls_; }
  const std::string& password_hash() const { return password_hash_; }

  awaitable<Result<ProxyStreamPtr>> connect_stream(const std::shared_ptr<Context>& context,
                                                   const Session& session,
                                                   const DialOptions& dial) override;
  awaitable<Result<OutboundDatagramPtr>> connect_datagram(const std::shared_ptr<Context>& context,
                                                          const Session& session,
                                                          const DialOptions& dial) override;

 private:
  tls::TlsConnector tls_;
  std::string password_hash_;
};

}  // namespace tarvonic::outbound::trojan
