/*
 * Builds a shared, read-only client configuration from the defaults; the caller picks only the
 * certificate check.
 */
#include "outbound/quic/quic_client_config.hpp"

namespace tarvonic::outbound::quic {

std::shared_ptr<const QuicClientConfig> make_quic_client_config(bool skip_cert_verify) {
  auto config = std::make_shared<QuicClientConfig>();
  config->skip_cert_verify = skip_cert_verify;
  return config;
}

}  // namespace tarvonic::outbound::quic
