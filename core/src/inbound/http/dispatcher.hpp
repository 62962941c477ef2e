#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>

#include "session/address.hpp"

namespace tarvonic::dispatcher {
class Dispatcher;
}

namespace tarvonic::inbound::http {

inline constexpr const char* kDispatcherTarget = "tarvonic::proxy::http::dispatcher";
inline constexpr const char* kHttpConnectInbound = "HTTP_CONNECT";
// A plain request's body is passed on whole; larger ones end the connection.
inline constexpr std::uint64_t kRequestBodyLimit = 16u << 20;

using RequestHeaderParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Answers one request whose header has been read. Whether the client connection may carry
// another request afterwards (false: close it, or it was handed to a CONNECT tunnel).
class HttpDispatcher {
 public:
  static boost::asio::awaitable<bool> dispatch(boost::beast::tcp_stream& client,
                                               boost::beast::flat_buffer& buffer,
                                               RequestHeaderParser& parser, SocketAddr peer,
                                               std::shared_ptr<dispatcher::Dispatcher> dispatcher);
};

}  // namespace tarvonic::inbound::http
