/*
 * Prepares GnuTLS client sessions that ngtcp2 can drive. create builds the costly shared objects
 * once, the credentials with their trust anchors and the parsed priority list, and new_session
 * attaches them to a fresh session for each connection, so the context has to outlive the sessions
 * made from it. After create only the resumption state changes, and a mutex guards it; a caller
 * reads it with resumption, passes it to new_session and puts a newer one back with
 * store_resumption. Once a handshake has failed, verify_failure_text turns the session's
 * certificate status into words.
 */
#include "outbound/quic/quic_tls.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/ip/address.hpp>

namespace tarvonic::outbound::quic {

namespace {

// TLS 1.3 only (QUIC has no other), the core's three suites and groups in its order, and no
// middlebox compatibility mode, which QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

Error tls_error(std::string_view what, int rv) {
  return Error(ErrorKind::Other, fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

bool is_ip_literal(const std::string& name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

Result<std::shared_ptr<QuicTlsContext>> QuicTlsContext::create(const Options& options) {
  // The constructor is private, so make_shared cannot reach it. From here the shared_ptr owns the
  // half-built context, and each early return below frees what was allocated through the
  // destructor.
  std::shared_ptr<QuicTlsContext> ctx(new QuicTlsContext());
  ctx->skip_cert_verify_ = options.skip_cert_verify;
  ctx->early_data_ = options.early_data;
  ctx->alpn_ = options.alpn;
  if (int rv = gnutls_certificate_allocate_credentials(&ctx->credentials_); rv < 0) {
    ctx->credentials_ = nullptr;
    return fail(tls_error("cannot allocate TLS credentials", rv));
  }
  // The datum only points into the caller's PEM text, which GnuTLS reads during the call. The
  // length is explicit, so the view needs no terminating zero; the const_cast is there because the
  // datum type has no const form.
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(options.roots_pem.data())),
                     static_cast<unsigned>(options.roots_pem.size())};
  // A result of zero or more is the number of certificates loaded, so only a negative one is an
  // error.
  int added = gnutls_certificate_set_x509_trust_mem(ctx->credentials_, &pem, GNUTLS_X509_FMT_PEM);
  if (added < 0) return fail(tls_error("cannot load the trust anchors", added));
  const char* bad = nullptr;
  if (int rv = gnutls_priority_init(&ctx->priority_, kPriority, &bad); rv < 0) {
    ctx->priority_ = nullptr;
    return fail(tls_error("cannot set the TLS priorities", rv));
  }
  return ctx;
}

// Either handle is null when create stopped early, hence the checks.
QuicTlsContext::~QuicTlsContext() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

Result<gnutls_session_t> QuicTlsContext::new_session(
    const std::string& server_name, const std::optional<ResumptionState>& resume) const {
  gnutls_session_t session = nullptr;
  unsigned flags = GNUTLS_CLIENT;
  // QUIC does without TLS's EndOfEarlyData message, so the second flag has to go with early data.
  if (early_data_) flags |= GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&session, flags); rv < 0) return fail(tls_error("gnutls_init", rv));
  // The caller gets no session on failure, so every error return after gnutls_init has to free it.
  // The ngtcp2 step below does so by hand because its result is not a GnuTLS code that could be
  // turned into text.
  auto fail_with = [&](std::string_view what, int rv) {
    gnutls_deinit(session);
    return fail(tls_error(what, rv));
  };
  if (int rv = gnutls_priority_set(session, priority_); rv < 0) {
    return fail_with("cannot set the TLS priorities", rv);
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    gnutls_deinit(session);
    return fail(ErrorKind::Other, "cannot set up the QUIC TLS session");
  }
  if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_); rv < 0) {
    return fail_with("cannot set the TLS credentials", rv);
  }
  // The entries point into alpn_ and are needed only for the call, as GnuTLS copies the names.
  // With the mandatory flag the handshake fails if the server shares none of them.
  std::vector<gnutls_datum_t> protocols;
  for (const auto& p : alpn_) {
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                         static_cast<unsigned>(p.size())});
  }
  if (!protocols.empty()) {
    if (int rv = gnutls_alpn_set_protocols(session, protocols.data(),
                                           static_cast<unsigned>(protocols.size()),
                                           GNUTLS_ALPN_MANDATORY);
        rv < 0) {
      return fail_with("cannot set the ALPN list", rv);
    }
  }
  // An IP literal is never sent as a server name; the check still matches it.
  if (!is_ip_literal(server_name)) {
    if (int rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(),
                                        server_name.size());
        rv < 0) {
      return fail_with("cannot set the server name", rv);
    }
  }
  // GnuTLS keeps the name's pointer, not a copy, so server_name has to stay alive and unchanged
  // for as long as the session may use it.
  if (!skip_cert_verify_) gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
  if (early_data_ && resume) {
    // A ticket GnuTLS refuses only costs the resumption; the handshake goes on in full.
    gnutls_session_set_data(session, resume->session_data.data(), resume->session_data.size());
  }
  return session;
}

// Hands out a copy made under the lock, so a connection can go on using it while another stores a
// newer one.
std::optional<ResumptionState> QuicTlsContext::resumption() const {
  std::lock_guard lock(mutex_);
  return resumption_;
}

void QuicTlsContext::store_resumption(ResumptionState state) {
  std::lock_guard lock(mutex_);
  resumption_ = std::move(state);
}

std::string verify_failure_text(gnutls_session_t session) {
  // The status is a set of flag bits, and zero means that no check failed.
  unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status == 0) return {};
  gnutls_datum_t text{};
  // Without a text the bits are shown in hex, so a status of 66 would read "status 0x42".
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) < 0) {
    return fmt::format("status {:#x}", status);
  }
  // GnuTLS allocated the text, so it is copied out before being released with gnutls_free.
  std::string out(reinterpret_cast<const char*>(text.data), text.size);
  gnutls_free(text.data);
  return out;
}

}  // namespace tarvonic::outbound::quic
