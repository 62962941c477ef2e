/*
 * Opens the upstream side of one proxied HTTP request: the URI becomes an address, the core
 * dispatcher connects a TCP session to it, and for https a TLS client handshake runs on top. The
 * caller gets an Upstream that owns the routed stream and one wrapper around it, plain or TLS. A
 * failure comes back as an error, and what was opened by then is released with the coroutine's
 * locals.
 */
#include "proxy/http/connector.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "session/session.hpp"
#include "statistic/mon_stream.hpp"

namespace tarvonic::proxy::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// Host names and IP literals; anything else cannot name a TLS server.
bool acceptable_server_name(const std::string& host) {
  // 253 characters is the longest a DNS name can be in text form; the colon below lets IPv6
  // literals through once their brackets are off.
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '-' || c == '.' || c == ':';
  });
}

}  // namespace

ssl::context& http_tls_client_config() {
  // Built once, under the language's guard for static initialisation, and never deleted, so
  // streams still open at process exit can keep using it.
  static ssl::context* config = [] {
    auto* ctx = new ssl::context(ssl::context::tls_client);
    boost::system::error_code ec;
    // OpenSSL reads SSL_CERT_FILE itself when it is set.
    ctx->set_default_verify_paths(ec);
    if (ec) TV_WARN(kConnectorTarget, "failed to load native certs, {}", ec.message());
    ctx->set_verify_mode(ssl::verify_peer);
    // HTTP/1.1 only: the relay speaks no HTTP/2 upstream.
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn);
    return ctx;
  }();
  return *config;
}

asio::awaitable<Result<Upstream>> HttpConnector::call(const RequestTarget& uri) const {
  const bool https = uri.scheme && *uri.scheme == "https";
  std::optional<Address> target;
  if (uri.authority) target = authority_to_address(uri.scheme, *uri.authority);
  if (!target) {
    TV_ERROR(kConnectorTarget, "HTTP target URI must be a valid address, but found: {}",
             uri.to_string());
    co_return fail(ErrorKind::Other, "URI must be a valid Address");
  }
  Session session = Session::new_tcp(client_, *target, kHttpInbound);
  auto stream = co_await dispatcher_->connect_tcp(session);
  if (!stream) co_return std::unexpected(stream.error());
  auto ex = co_await asio::this_coro::executor;
  Upstream up;
  up.stream = std::move(*stream);
  if (!https) {
    // The adapter works on the stream that up.stream owns; moving Upstream moves only the
    // pointers, so that object stays where it is.
    up.plain = std::make_unique<StreamAdapter>(ex, *up.stream);
    co_return up;
  }
  std::string host = uri.authority->host;
  // "[::1]" becomes "::1": the brackets belong to the URI syntax, while the address parser and the
  // certificate check need the bare literal.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (!acceptable_server_name(host)) {
    co_return fail(ErrorKind::InvalidInput, "invalid dnsname \"" + uri.authority->host + "\"");
  }
  up.tls = std::make_unique<ssl::stream<StreamAdapter>>(StreamAdapter(ex, *up.stream),
                                                        http_tls_client_config());
  boost::system::error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  // Server Name Indication carries DNS names only, so an IP literal, which parses without an
  // error, sends none; the certificate is still checked against it below.
  if (addr_ec) SSL_set_tlsext_host_name(up.tls->native_handle(), host.c_str());
  up.tls->set_verify_callback(ssl::host_name_verification(host));
  auto [ec] = co_await up.tls->async_handshake(ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::Other, "TLS handshake failed: " + ec.message());
  co_return up;
}

}  // namespace tarvonic::proxy::http
