#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>

#include "session/address.hpp"

namespace tarvonic::dispatcher {
class Dispatcher;
}

namespace tarvonic::inbound::http {

inline constexpr const char* kDispatcherTarget = "tarvonic::proxy::http::dispatcher";
inline constexpr const char* kHttpConnectInbound = "HTTP_CONNECT";

using RequestHeaderParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

class KeptOrigin;

// Answers one request whose header has been read; its body streams upstream, each read of it
// bounded by `idle_limit`. A plain origin connection goes on from `kept` when the last request
// left one to the same origin, and back into it when HTTP allows another request on it. Whether
// the client connection may carry another request afterwards (false: close it, or it was handed
// to a CONNECT tunnel).
class HttpDispatcher {
 public:
  static boost::asio::awaitable<bool> dispatch(boost::beast::tcp_stream& client,
                                               boost::beast::flat_buffer& buffer,
                                               RequestHeaderParser& parser, SocketAddr peer,
                                               std::shared_ptr<dispatcher::Dispatcher> dispatcher,
                                               std::chrono::steady_clock::duration idle_limit,
                                               KeptOrigin& kept);
};

}  // namespace tarvonic::inbound::http
