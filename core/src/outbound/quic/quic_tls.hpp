#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvonic::outbound::quic {

// What a finished connection leaves for the next one to the same server: the TLS ticket and
// the server's transport parameters, which 0-RTT needs together.
struct ResumptionState {
  std::vector<std::uint8_t> session_data;
  ngtcp2_transport_params remote_params{};
};

// The TLS side of one QUIC outbound's connections: trust anchors, TLS 1.3 with the core's
// suites and groups, the ALPN list, whether the server's certificate is checked, and the latest
// resumption state. GnuTLS is used here only because ngtcp2's crypto backend needs it.
class QuicTlsContext {
 public:
  struct Options {
    std::string_view roots_pem;  // PEM bundle of trust anchors
    bool skip_cert_verify = false;
    bool early_data = true;
    std::vector<std::string> alpn;
  };

  // Fails when the priority string or the trust anchors cannot be loaded.
  static Result<std::shared_ptr<QuicTlsContext>> create(const Options& options);
  ~QuicTlsContext();
  QuicTlsContext(const QuicTlsContext&) = delete;
  QuicTlsContext& operator=(const QuicTlsContext&) = delete;

  // A client session for `server_name`, set up with credentials, suites, ALPN, the name check
  // and, when early data is on and a ticket is kept, the ticket. The caller owns the session and
  // still has to hand it to ngtcp2.
  Result<gnutls_session_t> new_session(const std::string& server_name,
                                       const std::optional<ResumptionState>& resume) const;

  bool early_data() const { return early_data_; }

  // The kept resumption state, shared by every connection of the outbound.
  std::optional<ResumptionState> resumption() const;
  void store_resumption(ResumptionState state);

 private:
  QuicTlsContext() = default;

  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  bool skip_cert_verify_ = false;
  bool early_data_ = true;
  std::vector<std::string> alpn_;

  mutable std::mutex mutex_;
  std::optional<ResumptionState> resumption_;
};

// GnuTLS's text for a failed certificate check of `session`, empty when none failed.
std::string verify_failure_text(gnutls_session_t session);

}  // namespace tarvonic::outbound::quic
