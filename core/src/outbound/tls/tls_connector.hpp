#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "component/dialer/dial_options.hpp"
#include "outbound/remote_server_addr.hpp"

namespace tarvonic::outbound::tls {

using boost::asio::awaitable;

// What the outbound builder hands to `TlsConnector::create`.
struct TlsConfig {
  std::string server_name;
  std::optional<std::vector<std::string>> alpn;
  // PEM file of root certificates; absent means the built-in roots.
  std::optional<std::string> cert_path;
  std::shared_ptr<RemoteServerAddr> remote_addr;
  bool skip_cert_verify = false;
};

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using TlsClientConfig = std::shared_ptr<boost::asio::ssl::context>;

// Protocol choices every TLS client of the core shares.
inline constexpr std::string_view kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr std::string_view kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr std::string_view kGroups = "X25519:P-256:P-384";
inline constexpr std::string_view kSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// A client configuration with the shared versions, suites, groups and signature schemes, the
// given roots (null: the built-in ones), no client certificate and, when `accept_all`, a
// certificate check that accepts any server certificate.
Result<TlsClientConfig> make_client_config(X509_STORE* roots, bool accept_all,
                                           const std::optional<std::vector<std::string>>& alpn);

// The built-in trust anchors, parsed once per process and never freed; null if unusable.
X509_STORE* builtin_root_store();
std::string_view builtin_roots_pem();
std::size_t builtin_roots_count();

// The process-wide client configuration that trusts this system's roots instead of the built-in
// ones, with ALPN "h2" and "http/1.1"; built once, at the first call. The HTTP proxy's https
// upstreams use it too.
Result<TlsClientConfig> system_roots_client_config();

// Certificates of a PEM file as a new store owned by the caller; open and read failures are the
// system's errors.
Result<X509_STORE*> load_root_store(const std::string& path);

// The TLS client of one TLS-based outbound: server name, relay address and a shared client
// configuration. Immutable after creation and shared by every session of the outbound.
class TlsConnector {
 public:
  // Fails only when a certificate file is given and cannot be opened, read or parsed.
  static Result<TlsConnector> create(TlsConfig config);
  // Over a client configuration built once and shared, as the control connections use.
  static TlsConnector with_client_config(std::string server_name,
                                         std::shared_ptr<RemoteServerAddr> remote_addr,
                                         TlsClientConfig client_config) {
    return TlsConnector(std::move(server_name), std::move(remote_addr), std::move(client_config));
  }

  const std::string& server_name() const { return server_name_; }
  const std::shared_ptr<RemoteServerAddr>& remote_addr() const { return remote_addr_; }
  const TlsClientConfig& client_config() const { return client_config_; }

  // A new TLS connection to the relay: picks the master and backup addresses, dials the master,
  // falls back once to the backup, then runs the handshake. A fast-open connection that fails
  // before the relay's first byte counts as a failed dial, so it falls back too. Nothing is pooled.
  awaitable<Result<TlsStream>> connect(std::shared_ptr<const Context> context,
                                       const component::dialer::DialOptions& dial) const;

  // Runs the client handshake over a connected TCP stream; the server name is checked first and
  // a bad one closes the stream before any TLS byte is sent.
  awaitable<Result<TlsStream>> handshake(boost::asio::ip::tcp::socket socket) const;

  // How a handshake over a fast-open connection went: the relay may not even exist, since the
  // dial returned before the TCP handshake. Within `first_byte_limit` the relay's first byte must
  // arrive; `silent` tells whether it never did.
  struct FastOpenOutcome {
    std::chrono::nanoseconds first_byte_limit;
    bool silent = false;
  };
  awaitable<Result<TlsStream>> handshake(boost::asio::ip::tcp::socket socket,
                                         FastOpenOutcome* fast_open) const;

 private:
  TlsConnector(std::string server_name, std::shared_ptr<RemoteServerAddr> remote_addr,
               TlsClientConfig client_config)
      : server_name_(std::move(server_name)),
        remote_addr_(std::move(remote_addr)),
        client_config_(std::move(client_config)) {}

  // One dial and handshake; `dial_failed` tells whether the backup is worth a try.
  awaitable<Result<TlsStream>> attempt(const std::shared_ptr<const Context>& context,
                                       const SocketAddr& server,
                                       const component::dialer::DialOptions& dial,
                                       bool& dial_failed) const;

  std::string server_name_;
  std::shared_ptr<RemoteServerAddr> remote_addr_;
  TlsClientConfig client_config_;
};

// Whether a text is a DNS name the TLS client accepts as a server name.
bool is_dns_name(std::string_view name);

}  // namespace tarvonic::outbound::tls
