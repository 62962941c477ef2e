/*
 * Gathers the configuration of a trojanx outbound that uses smux on TLS, taken at construction and
 * readable through const accessors. The base class receives an Unsupported error with its message,
 * and no value kept here is passed to it.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "proxy/reject/reject_connector.hpp"
#include "proxy/tls/tls_connector.hpp"
#include "proxy/trojanx/trojanx_settings.hpp"

namespace tarvonic::proxy::smux {

// trojanx over smux sessions on TLS. Starts with no session; nothing runs until first use.
class SmuxConnector final : public reject::RefusingConnector {
 public:
  SmuxConnector(tls::TlsConnector tls, std::string password, std::chrono::seconds session_lifetime,
                std::uint32_t concurrency, trojanx::TrojanxSettings settings)
      : RefusingConnector(ErrorKind::Unsupported, "trojanx over smux: not supported yet"),
        tls_(std::move(tls)),
        password_(std::move(password)),
        session_lifetime_(session_lifetime),
        concurrency_(concurrency),
        settings_(std::move(settings)) {}

  // A reference into this object, as with password and settings, so it must not outlive the
  // connector. The session lifetime and concurrency are returned as copies.
  const tls::TlsConnector& tls() const { return tls_; }
  const std::string& password() const { return password_; }
  std::chrono::seconds session_lifetime() const { return session_lifetime_; }
  std::uint32_t concurrency() const { return concurrency_; }
  const trojanx::TrojanxSettings& settings() const { return settings_; }

 private:
  tls::TlsConnector tls_;
  std::string password_;
  std::chrono::seconds session_lifetime_;
  std::uint32_t concurrency_;
  trojanx::TrojanxSettings settings_;
};

}  // namespace tarvonic::proxy::smux
