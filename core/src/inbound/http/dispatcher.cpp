#include "inbound/http/dispatcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/string.hpp>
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
#include "inbound/http/idle_watch.hpp"
#include "inbound/http/kept_origin.hpp"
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
constexpr std::string_view kExpectContinue = "100-continue";
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kPartialBody = "partial message";

// An answer of our own with an empty or short body; the connection ends after it.
asio::awaitable<void> answer(beast::tcp_stream& client, unsigned version, bh::status status,
                             std::string body = {}) {
  bh::response<bh::string_body> res{status, version};
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  co_await bh::async_write(client, res, kAwait);
}

// What a client is told when the origin could not be reached: the target and, in a few words,
// why, as the system error names it.
std::string unreachable_text(const std::string& target, const Error& e) {
  return fmt::format("relay failed to {}: {}", target, e.text());
}

struct Target {
  RequestTarget uri;
  Address address;
};

// "HTTP/1.1" for 11, as the version is written on the wire.
std::string version_text(unsigned version) {
  return fmt::format("HTTP/{}.{}", version / 10, version % 10);
}

// The request's target from its URI, or else from "Host"; nothing means 400.
std::optional<Target> find_target(const bh::request<bh::empty_body>& req) {
  std::string method(req.method_string());
  const std::string_view raw_uri(req.target());
  // What the client wrote may carry a password in its user information: logs get it without.
  const std::string uri_text = uri_log_text(raw_uri);
  auto uri = parse_request_target(raw_uri);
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
  const std::string_view raw_value(host->value());
  const std::string value = uri_log_text(raw_value);
  if (!is_visible_ascii(raw_value)) {
    TV_ERROR(kDispatcherTarget, "HTTP {} URI {} \"Host\" header invalid encoding, value: {:?}",
             method, uri_text, value);
    return std::nullopt;
  }
  auto authority = parse_authority(raw_value);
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
  TV_DEBUG(kDispatcherTarget, "reassembled URI from \"Host\", {}", uri->log_text());
  return Target{std::move(*uri), std::move(*addr)};
}

asio::awaitable<void> tunnel(std::shared_ptr<inbound::listener::TcpStream> client,
                             std::vector<std::uint8_t> early, SocketAddr peer, Address target,
                             std::unique_ptr<statistic::MonProxyStream> outbound) {
  // Bytes the client sent behind its CONNECT, already in the read buffer, go first. The reader
  // holds only those: the relay's reads are as large as a buffer and go straight through, so
  // an idle tunnel keeps no third buffer.
  listener::BufferedReader reader(*client, 0, std::move(early));
  TV_TRACE(kDispatcherTarget, "CONNECT tunnel upgrade success, {} <-> {}", to_string(peer),
           target.to_string());
  auto counts = co_await dispatcher::relay_sides(reader.rest(), *outbound);
  if (counts) {
    TV_DEBUG(kDispatcherTarget, "tcp tunnel {} <-> {} closed, L2R {} bytes, R2L {} bytes",
             to_string(peer), target.to_string(), counts->left_to_right, counts->right_to_left);
  } else if (counts.error().on_left && dispatcher::peer_went_away(counts.error().error)) {
    // The client closed while the server still sent: an ordinary end of a tunnel.
    TV_DEBUG(kDispatcherTarget, "tcp tunnel {} <-> {} closed with error: {}", to_string(peer),
             target.to_string(), counts.error().error.text());
  } else {
    TV_ERROR(kDispatcherTarget, "tcp tunnel {} <-> {} closed with error: {}", to_string(peer),
             target.to_string(), counts.error().error.text());
  }
}

bool has_no_body(const bh::request_header<>& req, unsigned status) {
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
bool rewrite_response_head(StreamedResponse& m, const bh::request_header<>& req,
                           bool conn_keep_alive, const Leg& leg) {
  TV_TRACE(kDispatcherTarget, "received {} <- {} {} {}", leg.client, leg.target, m.result_int(),
           version_text(m.version()));
  auto decision = keep_alive_decision(m, "connection");
  bool res_keep_alive = conn_keep_alive && decision.value_or(m.version() >= 11);
  bool had_length = m.has_content_length();
  strip_hop_by_hop_headers(m);
  if (m.version() != req.version()) {
    TV_TRACE(kDispatcherTarget, "response version {} => {}", version_text(m.version()),
             version_text(req.version()));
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
           version_text(m.version()));
  return res_keep_alive;
}

// The serialized head, taken out of the serializer without writing it.
template <bool isRequest>
std::string take_head(bh::serializer<isRequest, bh::buffer_body>& sr,
                      boost::system::error_code& ec) {
  std::string head;
  sr.split(true);
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) {
        head.append(static_cast<const char*>(b.data()), b.size());
      }
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return head;
}

// Writes what the serializer makes of the body piece it was given, with the held head in front
// of it, so that the two leave in one write.
template <class Stream, bool isRequest>
asio::awaitable<boost::system::error_code> write_with_head(
    Stream& to, bh::serializer<isRequest, bh::buffer_body>& sr, std::string& head) {
  boost::system::error_code ec;
  std::vector<asio::const_buffer> out{asio::buffer(head)};
  std::size_t body_bytes = 0;
  if (!sr.is_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) out.push_back(b);
      body_bytes = beast::buffer_bytes(buffers);
    });
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) co_return ec;
  }
  if (auto [wec, n] = co_await asio::async_write(to, out, kAwait); wec) co_return wec;
  head.clear();
  if (body_bytes > 0) sr.consume(body_bytes);
  if (sr.is_done()) co_return ec;
  auto [rest, n] = co_await bh::async_write(to, sr, kAwait);
  if (rest == bh::error::need_buffer) rest = {};
  co_return rest;
}

// Writes the message head, then the body that `body.read_body` hands out (0: the end), a
// piece at a time. With `hold_head` (the body's first bytes are at hand) the head waits for the
// first piece and leaves with it: a head alone would hold the body back behind its
// acknowledgement on a connection with Nagle's algorithm. A failure after the head has gone out
// can only end the connection.
template <bool isRequest, class Stream, class Body>
asio::awaitable<Result<void>> write_streamed(Stream& to, bh::message<isRequest, bh::buffer_body>& m,
                                             bool more, Body& body, bool& head_sent,
                                             std::size_t chunk_size = kRelayChunk,
                                             bool hold_head = false) {
  bh::serializer<isRequest, bh::buffer_body> sr{m};
  m.body().data = nullptr;
  m.body().size = 0;
  m.body().more = more;
  std::string held;
  if (hold_head && more) {
    boost::system::error_code ec;
    held = take_head(sr, ec);
    if (ec) co_return fail(ErrorKind::Other, ec.message());
  } else {
    if (auto [ec, n] = co_await bh::async_write_header(to, sr, kAwait); ec) {
      co_return fail(ErrorKind::Other, ec.message());
    }
    head_sent = true;
  }
  if (!m.body().more) co_return Result<void>{};
  // Not cleared: only what a read has filled goes out.
  auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
  while (m.body().more) {
    auto got = co_await body.read_body(std::span<char>(chunk.get(), chunk_size));
    if (!got) co_return std::unexpected(got.error());
    m.body().data = *got == 0 ? nullptr : chunk.get();
    m.body().size = *got;
    m.body().more = *got != 0;
    boost::system::error_code ec;
    if (!head_sent) {
      head_sent = true;
      ec = co_await write_with_head(to, sr, held);
    } else {
      auto [wec, n] = co_await bh::async_write(to, sr, kAwait);
      ec = wec == bh::error::need_buffer ? boost::system::error_code{} : wec;
    }
    if (ec) co_return fail(ErrorKind::Other, ec.message());
  }
  co_return Result<void>{};
}

// A message body read through its parser, a buffer's worth at a time. With an idle limit, each
// read of the stream must bring something within it.
template <class Stream, bool isRequest>
struct ParsedBody {
  ParsedBody(Stream& s, beast::flat_buffer& b, bh::parser<isRequest, bh::buffer_body>& p,
             std::optional<std::chrono::steady_clock::duration> limit)
      : stream(s), buffer(b), parser(p), idle_limit(limit) {}

  Stream& stream;
  beast::flat_buffer& buffer;
  bh::parser<isRequest, bh::buffer_body>& parser;
  std::optional<std::chrono::steady_clock::duration> idle_limit;

  std::optional<Error> failed;
  // The stream failed or ended, as opposed to the other side of the relay.
  bool stream_failed = false;

  asio::awaitable<Result<std::size_t>> read_body(std::span<char> into) {
    auto& body = parser.get().body();
    while (!parser.is_done()) {
      if (failed) co_return std::unexpected(*failed);
      body.data = into.data();
      body.size = into.size();
      if constexpr (requires { stream.expires_after(*idle_limit); }) {
        if (idle_limit) stream.expires_after(*idle_limit);
      }
      auto [ec, n] = co_await bh::async_read(stream, buffer, parser, kAwait);
      if constexpr (requires { stream.expires_never(); }) {
        if (idle_limit) stream.expires_never();
      }
      if (ec == bh::error::need_buffer) ec = {};
      const std::size_t got = into.size() - body.size;
      // Bytes that came before a failure still go on; the failure comes next.
      if (ec) {
        failed = Error(ec == beast::error::timeout ? ErrorKind::TimedOut : ErrorKind::Other,
                       ec.message());
        stream_failed = true;
      }
      if (got > 0) co_return got;
    }
    co_return std::size_t{0};
  }
};

using ClientBody = ParsedBody<beast::tcp_stream, true>;

// A body of known length from a plain upstream, read past the parser: first what came in with
// the head, then straight off the upstream stream into the caller's buffer, each read within
// the upstream's idle limit as one watch keeps it.
struct FixedLengthBody {
  beast::flat_buffer& buffer;
  outbound::ProxyStream& stream;
  IdleWatch& watch;
  std::chrono::steady_clock::duration idle_limit;
  std::uint64_t remaining;

  asio::awaitable<Result<std::size_t>> read_body(std::span<char> into) {
    if (remaining == 0) co_return std::size_t{0};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remaining));
    std::size_t got = 0;
    if (buffer.size() > 0) {
      got = asio::buffer_copy(asio::buffer(into.data(), want), buffer.data());
      buffer.consume(got);
    } else {
      watch.started(idle_limit);
      auto n = co_await stream.read(std::span(reinterpret_cast<std::uint8_t*>(into.data()), want));
      watch.ended();
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return fail(ErrorKind::Other, std::string(kPartialBody));
      got = *n;
    }
    remaining -= got;
    co_return got;
  }
};

// The request as it goes upstream: its head, and its body read from the client.
struct OutgoingRequest {
  bh::request<bh::buffer_body>& head;
  // Set when the request has a body; its framing is in `head`.
  ClientBody* body;
};

// The body of a request that has none.
struct NoBody {
  asio::awaitable<Result<std::size_t>> read_body(std::span<char>) { co_return std::size_t{0}; }
};

// A response body of known length from a plain upstream: the parser has read the head, and the
// body goes on as it comes, without being parsed or copied again.
asio::awaitable<Result<void>> pass_fixed_length(StreamAdapter& upstream, beast::flat_buffer& ubuf,
                                                std::uint64_t length, beast::tcp_stream& client,
                                                StreamedResponse& m, bool& head_sent) {
  IdleWatch watch(upstream.get_executor(), upstream.idle_limit());
  FixedLengthBody body{ubuf, upstream.stream(), watch, upstream.idle_limit(), length};
  // A short body needs no larger buffer than itself.
  const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, kRelayChunk));
  auto sending = write_streamed(client, m, true, body, head_sent, chunk, ubuf.size() > 0);
  auto sent = co_await watch.run(std::move(sending));
  if (sent) co_return std::move(*sent);
  if (watch.timed_out()) co_return fail(ErrorKind::TimedOut, kUpstreamIdleText);
  co_return fail(ErrorKind::Interrupted, "response body cancelled");
}

// What one exchange over HTTP/1 leaves of the origin connection.
struct OriginState {
  // The connection failed before any of a response came: a kept connection the origin closed.
  bool closed_before_answer = false;
  // The response came whole, framed by its length or chunks with nothing behind it, and the
  // origin allows another request on the connection.
  bool reusable = false;
};

bool closed_by_peer(const boost::system::error_code& ec) {
  return ec == bh::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// Sends the request over HTTP/1 and passes the response on, its body streamed through.
template <class Upstream>
asio::awaitable<Result<bool>> relay_http1(Upstream& upstream, beast::tcp_stream& client,
                                          OutgoingRequest out, const bh::request_header<>& req,
                                          bool conn_keep_alive, const Leg& leg, bool& head_sent,
                                          OriginState& origin) {
  bool request_head_sent = false;
  Result<void> request_sent;
  if (out.body != nullptr) {
    request_sent = co_await write_streamed(upstream, out.head, true, *out.body, request_head_sent,
                                           kRelayChunk, out.body->buffer.size() > 0);
  } else {
    NoBody none;
    request_sent = co_await write_streamed(upstream, out.head, false, none, request_head_sent);
  }
  if (!request_sent) {
    origin.closed_before_answer = out.body == nullptr;
    co_return std::unexpected(request_sent.error());
  }
  beast::flat_buffer ubuf;
  // Beast reads no more than the buffer's free room (at least 512 bytes): room for a chunk.
  ubuf.reserve(kRelayChunk);
  std::optional<bh::response_parser<bh::buffer_body>> p;
  for (bool first = true;; first = false) {
    p.emplace();
    p->body_limit(boost::none);
    if (req.method() == bh::verb::head) p->skip(true);
    if (auto [ec, n] = co_await bh::async_read_header(upstream, ubuf, *p, kAwait); ec) {
      origin.closed_before_answer = first && ubuf.size() == 0 && closed_by_peer(ec);
      co_return fail(ErrorKind::Other, ec.message());
    }
    // Interim answers (103 Early Hints and the like) are not the response.
    const unsigned status = p->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  auto& m = p->get();
  const bool origin_keeps =
      m.result_int() != 101 && keep_alive_decision(m, "connection").value_or(m.version() >= 11) &&
      (has_no_body(req, m.result_int()) || p->chunked() || static_cast<bool>(p->content_length()));
  bool res_keep_alive = rewrite_response_head(m, req, conn_keep_alive, leg);
  if constexpr (std::is_same_v<Upstream, StreamAdapter>) {
    if (const auto length = p->content_length(); length && !p->chunked() && !p->is_done()) {
      auto sent = co_await pass_fixed_length(upstream, ubuf, *length, client, m, head_sent);
      if (!sent) co_return std::unexpected(sent.error());
      origin.reusable = origin_keeps && ubuf.size() == 0;
      co_return res_keep_alive;
    }
  }
  ParsedBody<Upstream, false> body(upstream, ubuf, *p, std::nullopt);
  auto sent = co_await write_streamed(client, m, !p->is_done(), body, head_sent, kRelayChunk,
                                      ubuf.size() > 0);
  if (!sent) co_return std::unexpected(sent.error());
  origin.reusable = origin_keeps && p->is_done() && ubuf.size() == 0;
  co_return res_keep_alive;
}

// The same over HTTP/2, for an upstream whose TLS handshake chose "h2".
asio::awaitable<Result<bool>> relay_h2(TlsUpstream& upstream, beast::tcp_stream& client,
                                       OutgoingRequest out, const bh::request_header<>& req,
                                       const std::string& authority, bool conn_keep_alive,
                                       const Leg& leg, bool& head_sent) {
  H2Exchange exchange(upstream);
  H2Exchange::BodySource source;
  if (out.body != nullptr) {
    source = [body = out.body](std::span<char> into) { return body->read_body(into); };
  }
  if (auto answered = co_await exchange.send(out.head.base(), authority, std::move(source));
      !answered) {
    co_return std::unexpected(answered.error());
  }
  auto& m = exchange.response();
  bool res_keep_alive = rewrite_response_head(m, req, conn_keep_alive, leg);
  const bool more = !has_no_body(req, m.result_int());
  auto sent = co_await write_streamed(client, m, more, exchange, head_sent);
  if (!sent) co_return std::unexpected(sent.error());
  co_return res_keep_alive;
}

// The exchange over whichever protocol the upstream connection speaks.
asio::awaitable<Result<bool>> relay_upstream(Upstream& upstream, beast::tcp_stream& client,
                                             OutgoingRequest out, const bh::request_header<>& req,
                                             const Target& target, bool conn_keep_alive,
                                             const Leg& leg, bool& head_sent, OriginState& origin) {
  // Separate statements, not a conditional expression: g++ 12 mis-compiles co_await in one.
  if (upstream.h2) {
    const std::string authority = target.uri.authority->to_string();
    co_return co_await relay_h2(*upstream.tls, client, out, req, authority, conn_keep_alive, leg,
                                head_sent);
  }
  if (upstream.tls) {
    co_return co_await relay_http1(*upstream.tls, client, out, req, conn_keep_alive, leg, head_sent,
                                   origin);
  }
  co_return co_await relay_http1(*upstream.plain, client, out, req, conn_keep_alive, leg, head_sent,
                                 origin);
}

// A request that an origin may get twice: one that a kept connection failed to carry goes again
// on a new one.
bool may_repeat(const bh::request_header<>& req, bool has_body) {
  return !has_body && (req.method() == bh::verb::get || req.method() == bh::verb::head ||
                       req.method() == bh::verb::options);
}

}  // namespace

asio::awaitable<bool> HttpDispatcher::dispatch(beast::tcp_stream& client,
                                               beast::flat_buffer& buffer,
                                               RequestHeaderParser& parser, SocketAddr peer,
                                               std::shared_ptr<dispatcher::Dispatcher> dispatcher,
                                               std::chrono::steady_clock::duration idle_limit,
                                               KeptOrigin& kept) {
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
    if (!outbound) {
      co_await answer(client, req.version(), bh::status::bad_gateway,
                      unreachable_text(target_text, outbound.error()));
      co_return false;
    }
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

  TV_DEBUG(kDispatcherTarget, "HTTP {} {} {}", method, target_text, version_text(req.version()));
  bool conn_keep_alive = req.version() >= 11;
  if (auto d = keep_alive_decision(req, "proxy-connection")) conn_keep_alive = *d;
  if (auto d = keep_alive_decision(req, "connection")) conn_keep_alive = *d;

  // The body is read as it is sent upstream, never whole: the head is all that is held.
  bh::request_parser<bh::buffer_body> body_parser{std::move(parser)};
  body_parser.body_limit(boost::none);
  const bh::request_header<>& head = body_parser.get().base();
  const bool has_body = !body_parser.is_done();
  const bool expects_continue =
      has_body && head.version() >= 11 && beast::iequals(head[bh::field::expect], kExpectContinue);
  bh::request<bh::buffer_body> out;
  out.base() = head;
  strip_hop_by_hop_headers(out);
  // Framed again once "Transfer-Encoding" is gone, or the upstream would read the body as the
  // next request. A length beside chunks is no length.
  if (body_parser.chunked()) {
    out.erase(bh::field::content_length);
    out.chunked(true);
  }
  // The client's wait is answered here, and the body follows the head upstream at once.
  if (expects_continue) out.erase(bh::field::expect);
  set_connection_header(out.version(), out, conn_keep_alive);
  std::string origin_form = target->uri.path_and_query.empty() ? "/" : target->uri.path_and_query;
  out.target(origin_form);
  if (out.find(bh::field::host) == out.end())
    out.set(bh::field::host, target->uri.authority->to_string());
  TV_TRACE(kDispatcherTarget, "proxied {} -> {} {} {}", to_string(peer), target_text, method,
           origin_form);

  // The body is read in large pieces, not at the size the head was read in; the room goes back
  // once the request is through.
  if (has_body) buffer.reserve(kRelayChunk);
  ClientBody client_body(client, buffer, body_parser, idle_limit);
  const OutgoingRequest request{out, has_body ? &client_body : nullptr};
  HttpConnector connector(dispatcher, peer);
  // A plain origin's connection from this client's last request goes on carrying requests.
  const bool plain_origin = !(target->uri.scheme && *target->uri.scheme == "https");
  const std::string origin_key = plain_origin ? target_text : std::string();
  std::optional<Upstream> reused = plain_origin ? kept.take(origin_key) : std::nullopt;
  bool was_reused = reused.has_value();
  Result<Upstream> upstream = fail(ErrorKind::Other, "no upstream");
  if (reused) {
    TV_TRACE(kDispatcherTarget, "HTTP {} {} reuses its connection to {}", method, to_string(peer),
             target_text);
    upstream = std::move(*reused);
  } else {
    upstream = co_await connector.call(target->uri, target->address);
  }
  Result<bool> relayed = upstream ? Result<bool>{} : std::unexpected(upstream.error());
  if (upstream && expects_continue) {
    if (auto [ec, n] = co_await asio::async_write(client, asio::buffer(kContinueAnswer), kAwait);
        ec) {
      co_return false;
    }
  }
  bool head_sent = false;
  const std::string peer_text = to_string(peer);
  const Leg leg{peer_text, target_text};
  OriginState origin;
  if (upstream) {
    relayed = co_await relay_upstream(*upstream, client, request, head, *target, conn_keep_alive,
                                      leg, head_sent, origin);
  }
  if (!relayed && was_reused && origin.closed_before_answer && !head_sent &&
      may_repeat(head, has_body)) {
    // The origin closed the kept connection as the request went out.
    TV_DEBUG(kDispatcherTarget, "HTTP {} {} -> {} kept connection closed, sent again: {}", method,
             peer_text, target_text, relayed.error().text());
    was_reused = false;
    origin = OriginState{};
    upstream = co_await connector.call(target->uri, target->address);
    relayed = upstream ? Result<bool>{} : std::unexpected(upstream.error());
    if (upstream) {
      relayed = co_await relay_upstream(*upstream, client, request, head, *target, conn_keep_alive,
                                        leg, head_sent, origin);
    }
  }
  if (client_body.stream_failed) {
    // The client stopped sending its body, or sent it too slowly (the time limit has closed the
    // connection already): it gets no more from us.
    TV_DEBUG(kDispatcherTarget, "HTTP {} {} -> {} request body cut, error: {}", method, peer_text,
             target_text, client_body.failed->text());
    co_return false;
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
    // No connection to the origin is the gateway's failure; anything later is ours.
    if (!upstream) {
      co_await answer(client, head.version(), bh::status::bad_gateway,
                      unreachable_text(target_text, upstream.error()));
    } else {
      co_await answer(client, head.version(), bh::status::internal_server_error,
                      "relay failed to " + target_text);
    }
    co_return false;
  }
  TV_DEBUG(kDispatcherTarget, "HTTP {} relay {} <-> {} finished", method, to_string(peer),
           target_text);
  if (has_body) buffer.shrink_to_fit();
  // A body the upstream answered before taking whole is still in the way of the next request.
  const bool again = *relayed && body_parser.is_done();
  if (again && origin.reusable && plain_origin) kept.keep(origin_key, std::move(*upstream));
  co_return again;
}

}  // namespace tarvonic::inbound::http
