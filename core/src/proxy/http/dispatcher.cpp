/*
 * Handles one HTTP proxy request whose header is already parsed. A CONNECT gets a routed
 * connection and a 200 answer, then a detached tunnel takes over the client socket; other requests
 * are read whole, rewritten to origin form and sent over an upstream connection of their own,
 * whose response is streamed back in chunks. The bool that comes out tells the caller whether the
 * client connection can carry another request. It is false after a handover to a tunnel, because
 * the client stream no longer has a socket.
 */
#include "proxy/http/dispatcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "dispatcher/dispatcher.hpp"
#include "dispatcher/relay.hpp"
#include "proxy/inbound/tcp_stream.hpp"
#include "dravik-tracing/log.hpp"
#include "proxy/http/connector.hpp"
#include "proxy/http/header_rewrite.hpp"
#include "proxy/http/request_target.hpp"
#include "proxy/socks/buffered_reader.hpp"
#include "session/session.hpp"
#include "statistic/mon_stream.hpp"

namespace tarvonic::proxy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayChunk = 16 * 1024;

// An answer of our own with an empty or short body; the connection ends after it.
asio::awaitable<void> answer(beast::tcp_stream& client, unsigned version, bh::status status,
                             std::string body = {}) {
  bh::response<bh::string_body> res{status, version};
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  co_await bh::async_write(client, res, kAwait);
}

// A request's destination twice over: the URI for the upstream request, the address for CONNECT
// routing and the logs. find_target fills the URI's authority on both of its successful paths, and
// dispatch dereferences it without checking.
struct Target {
  RequestTarget uri;
  Address address;
};

// The request's target from its URI, or else from "Host"; nothing means 400.
std::optional<Target> find_target(const bh::request<bh::empty_body>& req) {
  std::string method(req.method_string());
  std::string uri_text(req.target());
  auto uri = parse_request_target(uri_text);
  if (!uri) {
    TV_ERROR(kDispatcherTarget, "HTTP {} URI {} doesn't have a valid host", method, uri_text);
    return std::nullopt;
  }
  // An authority in the URI decides alone: if it gives no address the request is refused, and
  // "Host" isn't tried as a fallback.
  if (uri->authority) {
    auto addr = authority_to_address(uri->scheme, *uri->authority);
    if (!addr) {
      TV_ERROR(kDispatcherTarget, "HTTP {} URI {} doesn't have a valid host", method, uri_text);
      return std::nullopt;
    }
    return Target{std::move(*uri), std::move(*addr)};
  }
  // Not an error yet: a request line such as "GET /a" names no host, and the header below may
  // supply it.
  TV_TRACE(kDispatcherTarget, "HTTP {} URI {} doesn't have a valid host", method, uri_text);
  auto host = req.find(bh::field::host);
  if (host == req.end()) {
    TV_ERROR(kDispatcherTarget,
             "HTTP {} URI doesn't have valid host and missing the \"Host\" header, URI: {}", method,
             uri_text);
    return std::nullopt;
  }
  std::string value(host->value());
  if (!is_visible_ascii(value)) {
    TV_ERROR(kDispatcherTarget, "HTTP {} URI {} \"Host\" header invalid encoding, value: {:?}",
             method, uri_text, value);
    return std::nullopt;
  }
  auto authority = parse_authority(value);
  if (!authority) {
    TV_ERROR(kDispatcherTarget, "HTTP {} URI {} \"Host\" header is not an Authority, value: {:?}",
             method, uri_text, value);
    return std::nullopt;
  }
  auto addr = authority_to_address(uri->scheme, *authority);
  if (!addr) {
    TV_ERROR(kDispatcherTarget, "HTTP {} URI {} \"Host\" header invalid, value: {}", method,
             uri_text, value);
    return std::nullopt;
  }
  TV_TRACE(kDispatcherTarget, "HTTP {} URI {} got host from header: {}", method, uri_text,
           addr->to_string());
  // With "GET /a" and "Host: example.com" the URI ends up with scheme http and authority
  // example.com, as if the client had sent the absolute form. The address above was worked out
  // before this default was filled in.
  uri->scheme = uri->scheme.value_or("http");
  uri->authority = std::move(*authority);
  TV_DEBUG(kDispatcherTarget, "reassembled URI from \"Host\", {}", uri->to_string());
  return Target{std::move(*uri), std::move(*addr)};
}

// Runs detached and outlives the dispatch call that starts it, so its arguments are taken by
// value: the coroutine frame keeps both connections, the early bytes and the names for the logs
// alive until the relay ends.
asio::awaitable<void> tunnel(std::shared_ptr<proxy::inbound::TcpStream> client,
                             std::vector<std::uint8_t> early, SocketAddr peer, Address target,
                             std::unique_ptr<statistic::MonProxyStream> outbound) {
  // Bytes the client sent behind its CONNECT, already in the read buffer, go first.
  socks::BufferedReader inbound(*client, dispatcher::kRelayBufferSize, std::move(early));
  TV_TRACE(kDispatcherTarget, "CONNECT tunnel upgrade success, {} <-> {}", to_string(peer),
           target.to_string());
  auto counts = co_await dispatcher::relay(inbound, *outbound);
  if (counts) {
    TV_DEBUG(kDispatcherTarget, "tcp tunnel {} <-> {} closed, L2R {} bytes, R2L {} bytes",
             to_string(peer), target.to_string(), counts->left_to_right, counts->right_to_left);
  } else {
    TV_ERROR(kDispatcherTarget, "tcp tunnel {} <-> {} closed with error: {}", to_string(peer),
             target.to_string(), counts.error().text());
  }
}

// Responses that carry no body whatever their headers say: answers to HEAD, 1xx, 204 and 304. They
// must not be framed as chunked, since the client expects nothing after the header.
bool has_no_body(const bh::request<bh::empty_body>& req, unsigned status) {
  return req.method() == bh::verb::head || (status >= 100 && status < 200) || status == 204 ||
         status == 304;
}

// Reads the upstream response and passes it on, its body streamed through a small buffer.
template <class Upstream>
asio::awaitable<Result<bool>> relay_response(Upstream& upstream, beast::tcp_stream& client,
                                             const bh::request<bh::empty_body>& req,
                                             bool conn_keep_alive) {
  beast::flat_buffer ubuf;
  bh::response_parser<bh::buffer_body> p;
  p.body_limit(boost::none);
  // A HEAD response may announce a Content-Length with no body behind it; without skip the parser
  // would wait for bytes that never come.
  if (req.method() == bh::verb::head) p.skip(true);
  auto [ec, n] = co_await bh::async_read_header(upstream, ubuf, p, kAwait);
  if (ec) co_return fail(ErrorKind::Other, ec.message());
  auto& m = p.get();
  auto decision = keep_alive_decision(m, "connection");
  // Both sides have to agree. When the upstream's header gives no decision its version counts, so
  // an HTTP/1.0 upstream ends the client connection even if the client wanted to keep it.
  bool res_keep_alive = conn_keep_alive && decision.value_or(m.version() >= 11);
  bool had_length = m.has_content_length();
  strip_hop_by_hop_headers(m);
  m.version(req.version());
  bool bodyless = has_no_body(req, m.result_int());
  if (!bodyless && !had_length) {
    // Framed for the client: chunked where it can read that, else ended by the close.
    if (req.version() >= 11) {
      m.chunked(true);
    } else {
      res_keep_alive = false;
    }
  }
  set_connection_header(req.version(), m, res_keep_alive);

  bh::serializer<false, bh::buffer_body> sr{m};
  std::vector<char> chunk(kRelayChunk);
  m.body().data = nullptr;
  m.body().more = !p.is_done();
  if (auto [wec, wn] = co_await bh::async_write_header(client, sr, kAwait); wec) {
    co_return fail(ErrorKind::Other, wec.message());
  }
  while (!p.is_done()) {
    m.body().data = chunk.data();
    m.body().size = chunk.size();
    auto [rec, rn] = co_await bh::async_read(upstream, ubuf, p, kAwait);
    // need_buffer only says that the chunk is full and more of the body may follow, so it counts
    // as success.
    if (rec == bh::error::need_buffer) rec = {};
    if (rec) co_return fail(ErrorKind::Other, rec.message());
    // After a read, size holds the room left over: with 16384 bytes offered and 16000 left, 384
    // were read and go to the client. The data pointer is set back to the start for the same
    // reason.
    m.body().size = chunk.size() - m.body().size;
    m.body().data = chunk.data();
    m.body().more = !p.is_done();
    auto [wec, wn] = co_await bh::async_write(client, sr, kAwait);
    // Here need_buffer means the serializer has sent this chunk and wants the next one, which the
    // following turn supplies.
    if (wec == bh::error::need_buffer) wec = {};
    if (wec) co_return fail(ErrorKind::Other, wec.message());
  }
  // Reached, for instance, when the parser was done right after the header and the loop never ran.
  // One write with no data and more set to false lets the serializer finish, including the closing
  // chunk of a chunked response.
  if (!sr.is_done()) {
    m.body().data = nullptr;
    m.body().size = 0;
    m.body().more = false;
    auto [wec, wn] = co_await bh::async_write(client, sr, kAwait);
    if (wec && wec != bh::error::need_buffer) co_return fail(ErrorKind::Other, wec.message());
  }
  co_return res_keep_alive;
}

template <class Upstream>
asio::awaitable<Result<bool>> forward(Upstream& upstream, beast::tcp_stream& client,
                                      bh::request<bh::string_body>& out,
                                      const bh::request<bh::empty_body>& req,
                                      bool conn_keep_alive) {
  if (auto [ec, n] = co_await bh::async_write(upstream, out, kAwait); ec) {
    co_return fail(ErrorKind::Other, ec.message());
  }
  co_return co_await relay_response(upstream, client, req, conn_keep_alive);
}

}  // namespace

asio::awaitable<bool> HttpDispatcher::dispatch(beast::tcp_stream& client,
                                               beast::flat_buffer& buffer,
                                               RequestHeaderParser& parser, SocketAddr peer,
                                               std::shared_ptr<dispatcher::Dispatcher> dispatcher) {
  auto& req = parser.get();
  std::string method(req.method_string());
  TV_TRACE(kDispatcherTarget, "request {} {} {}", to_string(peer), method,
           std::string(req.target()));
  auto target = find_target(req);
  if (!target) {
    co_await answer(client, req.version(), bh::status::bad_request);
    co_return false;
  }
  const std::string target_text = target->address.to_string();

  if (req.method() == bh::verb::connect) {
    TV_DEBUG(kDispatcherTarget, "HTTP CONNECT {}", target_text);
    Session session = Session::new_tcp(peer, target->address, kHttpConnectInbound);
    auto outbound = co_await dispatcher->connect_tcp(session);
    if (!outbound) co_return false;  // no answer: the client sees the connection close
    TV_DEBUG(kDispatcherTarget, "CONNECT relay connected {} <-> {}", to_string(peer), target_text);
    const std::string ok =
        req.version() >= 11 ? "HTTP/1.1 200 OK\r\n\r\n" : "HTTP/1.0 200 OK\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(client, asio::buffer(ok), kAwait); ec) {
      TV_ERROR(kDispatcherTarget, "failed to upgrade TCP tunnel {} <-> {}, error: {}",
               to_string(peer), target_text, ec.message());
      co_return false;
    }
    // Copied out before the tunnel starts, because the buffer belongs to the caller and these
    // bytes, perhaps a TLS ClientHello sent along with the CONNECT, can't be read from the socket
    // again.
    auto data = buffer.data();
    std::vector<std::uint8_t> early(asio::buffers_begin(data), asio::buffers_end(data));
    auto socket = std::make_shared<proxy::inbound::TcpStream>(client.release_socket());
    asio::co_spawn(co_await asio::this_coro::executor,
                   tunnel(socket, std::move(early), peer, target->address, std::move(*outbound)),
                   asio::detached);
    co_return false;
  }

  TV_DEBUG(kDispatcherTarget, "HTTP {} {} {}", method, target_text, req.version());
  // The version sets the default, with 1.1 and up keeping the connection; then Proxy-Connection
  // may override it, and Connection, checked last, wins when the two disagree.
  bool conn_keep_alive = req.version() >= 11;
  if (auto d = keep_alive_decision(req, "proxy-connection")) conn_keep_alive = *d;
  if (auto d = keep_alive_decision(req, "connection")) conn_keep_alive = *d;

  // Turns the header parser into one with a string body, which carries on from the parsed header
  // and the bytes left in buffer. The limit has to be set before the read; a body that exceeds it
  // or breaks off gets no answer.
  bh::request_parser<bh::string_body> body_parser{std::move(parser)};
  body_parser.body_limit(kRequestBodyLimit);
  if (auto [ec, n] = co_await bh::async_read(client, buffer, body_parser, kAwait); ec) {
    co_return false;
  }
  auto out = body_parser.release();
  strip_hop_by_hop_headers(out);
  set_connection_header(out.version(), out, conn_keep_alive);
  std::string origin_form = target->uri.path_and_query.empty() ? "/" : target->uri.path_and_query;
  out.target(origin_form);
  // The request line no longer names the host, so a request without Host gets one from the URI;
  // otherwise the existing header stays as it is.
  if (out.find(bh::field::host) == out.end())
    out.set(bh::field::host, target->uri.authority->to_string());
  TV_TRACE(kDispatcherTarget, "proxied {} -> {} {} {}", to_string(peer), target_text, method,
           origin_form);

  // Connector and upstream are local to this call: each request gets a fresh upstream connection,
  // which ends with the call even if the client connection lives on.
  HttpConnector connector(dispatcher, peer);
  auto upstream = co_await connector.call(target->uri);
  // The empty result is a placeholder that one of the two branches overwrites. On a connect
  // failure relayed holds that error instead, so both kinds of failure share the handling below.
  Result<bool> relayed = upstream ? Result<bool>{} : std::unexpected(upstream.error());
  if (upstream) {
    // Two statements, not a conditional expression: g++ 12 mis-compiles co_await in one.
    if (upstream->tls) {
      relayed = co_await forward(*upstream->tls, client, out, req, conn_keep_alive);
    } else {
      relayed = co_await forward(*upstream->plain, client, out, req, conn_keep_alive);
    }
  }
  if (!relayed) {
    TV_ERROR(kDispatcherTarget, "HTTP {} {} <-> {} relay failed, error: {}", method,
             to_string(peer), target_text, relayed.error().text());
    co_await answer(client, req.version(), bh::status::internal_server_error,
                    "relay failed to " + target_text);
    co_return false;
  }
  TV_DEBUG(kDispatcherTarget, "HTTP {} relay {} <-> {} finished", method, to_string(peer),
           target_text);
  co_return *relayed;
}

}  // namespace tarvonic::proxy::http
