/*
 * Connects to a target through the dispatcher's routing and, for https, completes a TLS handshake
 * over that stream. The routed connection comes first; the host check, the TLS configuration and
 * the expected peer name follow, and all must be in place before the handshake. An error at any
 * step returns in place of the Upstream, whose partly filled parts are then destroyed. The
 * protocol the handshake settles on tells the caller whether to send HTTP/2.
 */
#include "inbound/http/connector.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "session/session.hpp"
#include "statistic/mon_stream.hpp"

namespace tarvonic::inbound::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

constexpr std::string_view kH2 = "h2";

bool negotiated_h2(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  // Leaves proto null when no protocol was agreed. Otherwise it points to bytes without a
  // terminating zero, so the length is needed for the comparison.
  SSL_get0_alpn_selected(ssl, &proto, &len);
  return proto != nullptr && std::string_view(reinterpret_cast<const char*>(proto), len) == kH2;
}

}  // namespace

asio::awaitable<Result<Upstream>> HttpConnector::call(const RequestTarget& uri,
                                                      const Address& target) const {
  const bool https = uri.scheme && *uri.scheme == "https";
  Session session = Session::new_tcp(client_, target, kHttpInbound);
  auto stream = co_await dispatcher_->connect_tcp(session);
  if (!stream) co_return std::unexpected(stream.error());
  auto ex = co_await asio::this_coro::executor;
  Upstream up;
  // Moving an Upstream moves only its pointers; the stream stays at the same address, so the
  // adapter built on it stays valid in the caller's hands.
  up.stream = std::move(*stream);
  if (!https) {
    up.plain = std::make_unique<StreamAdapter>(ex, *up.stream);
    co_return up;
  }
  // An https target must have its authority set, as it is dereferenced unchecked here.
  std::string host = uri.authority->host;
  // An IPv6 literal is bracketed in a URI, while the address parser and the certificate check take
  // it bare: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  const bool is_ip = !addr_ec;
  if (!is_ip && !outbound::tls::is_dns_name(host)) {
    co_return fail(ErrorKind::InvalidInput, "invalid dnsname \"" + uri.authority->host + "\"");
  }
  auto config = http_tls_client_config();
  if (!config) co_return std::unexpected(config.error());
  up.tls = std::make_unique<TlsUpstream>(StreamAdapter(ex, *up.stream), **config);
  SSL* ssl = up.tls->native_handle();
  // An address is matched against the certificate's IP entries and sends no server name, which TLS
  // allows only for DNS names. A DNS name is both sent to the server and required in its
  // certificate.
  const bool named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                           : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                 SSL_set1_host(ssl, host.c_str()) == 1;
  if (!named) co_return fail(ErrorKind::Other, "TLS session set-up failed for " + host);
  auto [ec] = co_await up.tls->async_handshake(ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::Other, "TLS handshake failed: " + ec.message());
  up.h2 = negotiated_h2(ssl);
  co_return up;
}

}  // namespace tarvonic::inbound::http
