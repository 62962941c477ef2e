#pragma once

#include <string>
#include <string_view>

#include "proxy/reject/reject_connector.hpp"
#include "proxy/tls/tls_connector.hpp"

namespace tarvonic::proxy::trojan {

// The credential a trojan server checks: SHA-224 of the password, 56 lowercase hex digits.
Result<std::string> password_hash(std::string_view password);

// The `trojan` outbound. Starts idle.
class TrojanConnector final : public reject::RefusingConnector {
 public:
  TrojanConnector(tls::TlsConnector tls, std::string password_hash)
      : RefusingConnector(ErrorKind::Unsupported, "trojan: not supported yet"),
        tls_(std::move(tls)),
        password_hash_(std::move(password_hash)) {}

  const tls::TlsConnector& tls() const { return tls_; }
  const std::string& password_hash() const { return password_hash_; }

 private:
  tls::TlsConnector tls_;
  std::string password_hash_;
};

}  // namespace tarvonic::proxy::trojan
