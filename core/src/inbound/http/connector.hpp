#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "common/error.hpp"
#include "inbound/http/request_target.hpp"
#include "inbound/http/stream_adapter.hpp"
#include "outbound/tls/tls_connector.hpp"
#include "session/address.hpp"

namespace tarvonic::dispatcher {
class Dispatcher;
}

namespace tarvonic::inbound::http {

inline constexpr const char* kConnectorTarget = "tarvonic::proxy::http::connector";
inline constexpr const char* kHttpInbound = "HTTP";

// The process-wide TLS client set-up of the HTTP proxy's https upstreams: the system's trust
// roots (or the file SSL_CERT_FILE names), ALPN "h2" then "http/1.1". Built on first use.
inline Result<outbound::tls::TlsClientConfig> http_tls_client_config() {
  return outbound::tls::system_roots_client_config();
}

using TlsUpstream = boost::asio::ssl::stream<StreamAdapter>;

// One upstream connection: a routed core stream, wrapped in TLS for https.
struct Upstream {
  std::unique_ptr<outbound::ProxyStream> stream;
  std::unique_ptr<StreamAdapter> plain;
  std::unique_ptr<TlsUpstream> tls;
  // The TLS handshake chose "h2": requests go as HTTP/2.
  bool h2 = false;
};

// Opens the upstream connection of one plain request through the core's routing.
class HttpConnector {
 public:
  HttpConnector(std::shared_ptr<dispatcher::Dispatcher> dispatcher, SocketAddr client)
      : dispatcher_(std::move(dispatcher)), client_(client) {}

  // `target` is what the dispatcher found for `uri`.
  boost::asio::awaitable<Result<Upstream>> call(const RequestTarget& uri,
                                                const Address& target) const;

 private:
  std::shared_ptr<dispatcher::Dispatcher> dispatcher_;
  SocketAddr client_;
};

}  // namespace tarvonic::inbound::http
