#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "common/error.hpp"
#include "proxy/http/request_target.hpp"
#include "proxy/http/stream_adapter.hpp"
#include "session/address.hpp"

namespace tarvonic::dispatcher {
class Dispatcher;
}

namespace tarvonic::proxy::http {

inline constexpr const char* kConnectorTarget = "tarvonic::proxy::http::connector";
inline constexpr const char* kHttpInbound = "HTTP";

// The process-wide TLS client set-up of the HTTP proxy's https upstreams: the system's trust
// roots (or the file SSL_CERT_FILE names), peer verification on. Built on first use.
boost::asio::ssl::context& http_tls_client_config();

// One upstream connection: a routed core stream, wrapped in TLS for https.
struct Upstream {
  std::unique_ptr<ProxyStream> stream;
  std::unique_ptr<StreamAdapter> plain;
  std::unique_ptr<boost::asio::ssl::stream<StreamAdapter>> tls;
};

// Opens the upstream connection of one plain request through the core's routing.
class HttpConnector {
 public:
  HttpConnector(std::shared_ptr<dispatcher::Dispatcher> dispatcher, SocketAddr client)
      : dispatcher_(std::move(dispatcher)), client_(client) {}

  boost::asio::awaitable<Result<Upstream>> call(const RequestTarget& uri) const;

 private:
  std::shared_ptr<dispatcher::Dispatcher> dispatcher_;
  SocketAddr client_;
};

}  // namespace tarvonic::proxy::http
