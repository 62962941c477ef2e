#include "inbound/http/dispatcher.hpp"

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
#include "dravik-tracing/log.hpp"
#include "inbound/http/connector.hpp"
#include "inbound/http/h2_exchange.hpp"
#include "inbound/http/header_rewrite.hpp"
#include "inbound/http/request_target.hpp"
#include "inbound/listener/buffered_reader.hpp"
#include "inbound/listener/tcp_stream.hpp"
#include "session/session.hpp"
#include "statistic/mon_stream.hpp"

namespace tarvonic::inbound::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayChunk = 64 * 1024;

// An answer of our own with an empty or short body; the connection ends after it.
asio::awaitable<void> answer(beast::tcp_stream& client, unsigned version, bh::status status,
                             std::string body = {}) {
  bh::response<bh::string_body> res{status, version};
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  co_await bh::async_write(client, res, kAwait);
}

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
  if (uri->authority) {
    auto addr = authority_to_address(uri->scheme, *uri->authority);
    if (!addr) {
      TV_ERROR(kDispatcherTarget, "HTTP {} URI {} doesn't have a valid host", method, uri_text);
      return std::nullopt;
    }
    return Target{std::move(*uri), std::move(*addr)};
  }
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
  uri->scheme = uri->scheme.value_or("http");
  uri->authority = std::move(*authority);
  TV_DEBUG(kDispatcherTarget, "reassembled URI from \"Host\", {}", uri->to_string());
  return Target{std::move(*uri), std::move(*addr)};
}

asio::awaitable<void> tunnel(std::shared_ptr<inbound::listener::TcpStream> client,
                             std::vector<std::uint8_t> early, SocketAddr peer, Address target,
                             std::unique_ptr<statistic::MonProxyStream> outbound) {
  // Bytes the client sent behind its CONNECT, already in the read buffer, go first.
  listener::BufferedReader inbound(*client, dispatcher::kRelayBufferSize, std::move(early));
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

bool has_no_body(const bh::request<bh::empty_body>& req, unsigned status) {
  return req.method() == bh::verb::head || (status >= 100 && status < 200) || status == 204 ||
         status == 304;
}

using StreamedResponse = bh::response<bh::buffer_body>;

// Who a response travels between, for the log.
struct Leg {
  const std::string& client;
  const std::string& target;
};

// The upstream's response head made fit for the client; whether the client connection may stay
// open after it.
bool rewrite_response_head(StreamedResponse& m, const bh::request<bh::empty_body>& req,
                           bool conn_keep_alive, const Leg& leg) {
  TV_TRACE(kDispatcherTarget, "received {} <- {} {} {}", leg.client, leg.target, m.result_int(),
           m.version());
  auto decision = keep_alive_decision(m, "connection");
  bool res_keep_alive = conn_keep_alive && decision.value_or(m.version() >= 11);
  bool had_length = m.has_content_length();
  strip_hop_by_hop_headers(m);
  if (m.version() != req.version()) {
    TV_TRACE(kDispatcherTarget, "response version {} => {}", m.version(), req.version());
    m.version(req.version());
  }
  if (!has_no_body(req, m.result_int()) && !had_length) {
    // Framed for the client: chunked where it can read that, else ended by the close.
    if (req.version() >= 11) {
      m.chunked(true);
    } else {
      res_keep_alive = false;
    }
  }
  set_connection_header(req.version(), m, res_keep_alive);
  TV_TRACE(kDispatcherTarget, "response {} <- {} {} {}", leg.client, leg.target, m.result_int(),
           m.version());
  return res_keep_alive;
}

// Writes the response head, then the body that `body.read_body` hands out (0: the end), a
// piece at a time. A failure after the head has gone out can only end the client connection.
template <class Body>
asio::awaitable<Result<void>> write_streamed(beast::tcp_stream& client, StreamedResponse& m,
                                             bool more, Body& body, bool& head_sent) {
  bh::serializer<false, bh::buffer_body> sr{m};
  m.body().data = nullptr;
  m.body().size = 0;
  m.body().more = more;
  if (auto [ec, n] = co_await bh::async_write_header(client, sr, kAwait); ec) {
    co_return fail(ErrorKind::Other, ec.message());
  }
  head_sent = true;
  std::vector<char> chunk(kRelayChunk);
  while (m.body().more) {
    auto got = co_await body.read_body(std::span<char>(chunk));
    if (!got) co_return std::unexpected(got.error());
    m.body().data = *got == 0 ? nullptr : chunk.data();
    m.body().size = *got;
    m.body().more = *got != 0;
    auto [ec, n] = co_await bh::async_write(client, sr, kAwait);
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) co_return fail(ErrorKind::Other, ec.message());
  }
  co_return Result<void>{};
}

// The body of an HTTP/1 upstream response, read through its parser.
template <class Upstream>
struct Http1Body {
  Upstream& upstream;
  beast::flat_buffer& buffer;
  bh::response_parser<bh::buffer_body>& parser;

  std::optional<Error> failed;

  asio::awaitable<Result<std::size_t>> read_body(std::span<char> into) {
    auto& body = parser.get().body();
    while (!parser.is_done()) {
      if (failed) co_return std::unexpected(*failed);
      body.data = into.data();
      body.size = into.size();
      auto [ec, n] = co_await bh::async_read(upstream, buffer, parser, kAwait);
      if (ec == bh::error::need_buffer) ec = {};
      const std::size_t got = into.size() - body.size;
      // Bytes that came before a failure still go to the client; the failure comes next.
      if (ec) failed = Error(ErrorKind::Other, ec.message());
      if (got > 0) co_return got;
    }
    co_return std::size_t{0};
  }
};

// Sends the request over HTTP/1 and passes the response on, its body streamed through.
template <class Upstream>
asio::awaitable<Result<bool>> relay_http1(Upstream& upstream, beast::tcp_stream& client,
                                          bh::request<bh::string_body>& out,
                                          const bh::request<bh::empty_body>& req,
                                          bool conn_keep_alive, const Leg& leg, bool& head_sent) {
  if (auto [ec, n] = co_await bh::async_write(upstream, out, kAwait); ec) {
    co_return fail(ErrorKind::Other, ec.message());
  }
  beast::flat_buffer ubuf;
  // Beast reads no more than the buffer's free room (at least 512 bytes): room for a chunk.
  ubuf.reserve(kRelayChunk);
  bh::response_parser<bh::buffer_body> p;
  p.body_limit(boost::none);
  if (req.method() == bh::verb::head) p.skip(true);
  if (auto [ec, n] = co_await bh::async_read_header(upstream, ubuf, p, kAwait); ec) {
    co_return fail(ErrorKind::Other, ec.message());
  }
  auto& m = p.get();
  bool res_keep_alive = rewrite_response_head(m, req, conn_keep_alive, leg);
  Http1Body<Upstream> body{upstream, ubuf, p, std::nullopt};
  auto sent = co_await write_streamed(client, m, !p.is_done(), body, head_sent);
  if (!sent) co_return std::unexpected(sent.error());
  co_return res_keep_alive;
}

// The same over HTTP/2, for an upstream whose TLS handshake chose "h2".
asio::awaitable<Result<bool>> relay_h2(TlsUpstream& upstream, beast::tcp_stream& client,
                                       const bh::request<bh::string_body>& out,
                                       const bh::request<bh::empty_body>& req,
                                       const std::string& authority, bool conn_keep_alive,
                                       const Leg& leg, bool& head_sent) {
  H2Exchange exchange(upstream);
  if (auto answered = co_await exchange.send(out, authority); !answered) {
    co_return std::unexpected(answered.error());
  }
  auto& m = exchange.response();
  bool res_keep_alive = rewrite_response_head(m, req, conn_keep_alive, leg);
  const bool more = !has_no_body(req, m.result_int());
  auto sent = co_await write_streamed(client, m, more, exchange, head_sent);
  if (!sent) co_return std::unexpected(sent.error());
  co_return res_keep_alive;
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
    auto data = buffer.data();
    std::vector<std::uint8_t> early(asio::buffers_begin(data), asio::buffers_end(data));
    auto socket = std::make_shared<inbound::listener::TcpStream>(client.release_socket());
    asio::co_spawn(co_await asio::this_coro::executor,
                   tunnel(socket, std::move(early), peer, target->address, std::move(*outbound)),
                   asio::detached);
    co_return false;
  }

  TV_DEBUG(kDispatcherTarget, "HTTP {} {} {}", method, target_text, req.version());
  bool conn_keep_alive = req.version() >= 11;
  if (auto d = keep_alive_decision(req, "proxy-connection")) conn_keep_alive = *d;
  if (auto d = keep_alive_decision(req, "connection")) conn_keep_alive = *d;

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
  if (out.find(bh::field::host) == out.end())
    out.set(bh::field::host, target->uri.authority->to_string());
  TV_TRACE(kDispatcherTarget, "proxied {} -> {} {} {}", to_string(peer), target_text, method,
           origin_form);

  HttpConnector connector(dispatcher, peer);
  auto upstream = co_await connector.call(target->uri);
  Result<bool> relayed = upstream ? Result<bool>{} : std::unexpected(upstream.error());
  bool head_sent = false;
  const std::string peer_text = to_string(peer);
  const Leg leg{peer_text, target_text};
  if (upstream) {
    // Separate statements, not a conditional expression: g++ 12 mis-compiles co_await in one.
    if (upstream->h2) {
      const std::string authority = target->uri.authority->to_string();
      relayed = co_await relay_h2(*upstream->tls, client, out, req, authority, conn_keep_alive, leg,
                                  head_sent);
    } else if (upstream->tls) {
      relayed =
          co_await relay_http1(*upstream->tls, client, out, req, conn_keep_alive, leg, head_sent);
    } else {
      relayed =
          co_await relay_http1(*upstream->plain, client, out, req, conn_keep_alive, leg, head_sent);
    }
  }
  if (!relayed && head_sent) {
    // The client has part of the response already; only the end of the connection can say so.
    TV_DEBUG(kDispatcherTarget, "HTTP {} {} <-> {} response cut short, error: {}", method,
             peer_text, target_text, relayed.error().text());
    co_return false;
  }
  if (!relayed) {
    TV_ERROR(kDispatcherTarget, "HTTP {} {} <-> {} relay failed, error: {}", method, peer_text,
             target_text, relayed.error().text());
    co_await answer(client, req.version(), bh::status::internal_server_error,
                    "relay failed to " + target_text);
    co_return false;
  }
  TV_DEBUG(kDispatcherTarget, "HTTP {} relay {} <-> {} finished", method, to_string(peer),
           target_text);
  co_return *relayed;
}

}  // namespace tarvonic::inbound::http
