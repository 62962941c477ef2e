#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "app/listen_addr.hpp"
#include "common/error.hpp"
#include "inbound/listener/listen_socket.hpp"

namespace tarvonic::dispatcher {
class Dispatcher;
}

namespace tarvonic::inbound::http {

inline constexpr const char* kServerTarget = "tarvonic::proxy::http::server";
inline constexpr std::chrono::seconds kDefaultKeepAlive{15};
// A client must send a whole request header within this time, also between requests.
inline constexpr std::chrono::seconds kHeaderTimeout{60};

struct HttpServerSettings {
  listener::InboundSocketOptions options;
  std::chrono::steady_clock::duration header_timeout = kHeaderTimeout;
};

class HttpProxyServer {
 public:
  // Binds, then serves every connection in a task of its own; ends only with an error.
  static boost::asio::awaitable<Result<void>> run(
      app::ServerAddr listen, HttpServerSettings settings,
      std::shared_ptr<dispatcher::Dispatcher> dispatcher);
};

}  // namespace tarvonic::inbound::http
