/*
 * Keeps what a trojanx outbound over QUIC is configured with and gives it back through const
 * accessors. Connecting is left to the base class, which is constructed with an Unsupported error
 * and its message; the stored values take no part in that.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proxy/quic/quic_client_config.hpp"
#include "proxy/reject/reject_connector.hpp"
#include "proxy/trojanx/trojanx_settings.hpp"
#include "session/address.hpp"

namespace tarvonic::proxy::quic {

// trojanx over QUIC streams. Starts with no connection and no endpoint; both come on first use.
class QuicConnector final : public reject::RefusingConnector {
 public:
  QuicConnector(std::string server_name, Address server,
                std::shared_ptr<const QuicClientConfig> client_config, std::uint32_t stream_limit,
                trojanx::TrojanxSettings settings)
      : RefusingConnector(ErrorKind::Unsupported, "trojanx over QUIC: not supported yet"),
        server_name_(std::move(server_name)),
        server_(std::move(server)),
        client_config_(std::move(client_config)),
        stream_limit_(stream_limit),
        settings_(std::move(settings)) {}

  // The accessors that return references point into the connector, so the results must not outlive
  // it; to keep the client config longer, copy the shared_ptr.
  const std::string& server_name() const { return server_name_; }
  const Address& server() const { return server_; }
  const std::shared_ptr<const QuicClientConfig>& client_config() const { return client_config_; }
  std::uint32_t stream_limit() const { return stream_limit_; }
  const trojanx::TrojanxSettings& settings() const { return settings_; }

 private:
  std::string server_name_;
  Address server_;
  std::shared_ptr<const QuicClientConfig> client_config_;
  std::uint32_t stream_limit_;
  trojanx::TrojanxSettings settings_;
};

}  // namespace tarvonic::proxy::quic
