/*
 * Carries one HTTP request to an upstream over HTTP/2, with nghttp2 doing the framing and
 * coroutines moving the bytes. `send` opens the session, feeds it the request body and returns
 * once the response head is complete; `read_body` then hands out the response body, so it must
 * come after a successful `send`. Both advance by calling `pump`, which writes what nghttp2 has
 * queued, reads once and feeds the bytes in. The nghttp2 callbacks run inside those calls and only
 * record state in members, which the loops check again after each step.
 */
#include "inbound/http/h2_exchange.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <cstring>

namespace tarvonic::inbound::http {

namespace asio = boost::asio;
namespace bh = boost::beast::http;

namespace {

// Operations complete with an error code in a tuple instead of throwing, so failures can be turned
// into a `Result`.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteChunk = 16 * 1024;
// One read of the client's request body.
constexpr std::size_t kBodyPiece = 64 * 1024;
// Stream window we grant the upstream: enough to keep a loopback or LAN origin busy, small
// enough that a stalled client holds back little.
constexpr std::uint32_t kStreamWindow = 1u << 20;
// A response head larger than this is refused, as an HTTP/1 one would be.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The comparison is exact, so the name must already be lower case. `te` goes too, although HTTP/2
// allows `te: trailers`, which fits with trailers not being passed on.
bool is_connection_specific(std::string_view name) {
  for (std::string_view n :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"}) {
    if (name == n) return true;
  }
  return false;
}

// The result only points into the two strings, so they must neither move nor die before nghttp2
// has copied them.
nghttp2_nv header(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// HTTP/2 field names arrive in lower case; this restores the usual HTTP/1 look, so "content-type"
// becomes "Content-Type".
std::string title_case(std::string_view name) {
  std::string out(name);
  bool word_start = true;
  for (auto& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(word_start ? std::toupper(u) : std::tolower(u));
    word_start = c == '-';
  }
  return out;
}

struct H2Exchange::Callbacks {
  static H2Exchange& of(void* self) { return *static_cast<H2Exchange*>(self); }

  // Keeps out frames of other types and header blocks of other streams, which would otherwise mix
  // into this response.
  static bool ours(const H2Exchange& x, const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == x.stream_id_;
  }

  // Each header block starts afresh, so fields of an interim 103 block do not leak into the final
  // response and the size limit counts per block.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& x = of(self);
    if (ours(x, frame)) {
      x.block_status_.reset();
      x.block_fields_.clear();
      x.block_bytes_ = 0;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* self) {
    auto& x = of(self);
    if (!ours(x, frame) || x.head_done_) return 0;  // trailers are not passed on
    x.block_bytes_ += namelen + valuelen;
    // The sum covers names and values of one block: 65,536 bytes still pass, one more fails. With
    // this code nghttp2 resets the stream, not the whole connection.
    if (x.block_bytes_ > kMaxHeadBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      unsigned status = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
      // The whole value has to be a number: for "200x" parsing stops at the "x", `end` falls short
      // of the end and the block is refused.
      if (ec != std::errc{} || end != v.data() + v.size()) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      x.block_status_ = status;
    } else if (!n.starts_with(':')) {
      x.block_fields_.emplace_back(n, v);
    }
    return 0;
  }

  // nghttp2 calls this once the complete header block has arrived, so `block_fields_` is whole
  // here and the head can be published in one go.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& x = of(self);
    if (!ours(x, frame) || x.head_done_ || !x.block_status_) return 0;
    const unsigned status = *x.block_status_;
    // Interim answers (100 Continue, 103 Early Hints) are not the response.
    if (status >= 100 && status < 200) return 0;
    x.response_.result(status);
    // Beast writes versions as major times ten plus minor, so 20 is HTTP/2 just as 11 is HTTP/1.1.
    x.response_.version(20);
    // `insert` keeps repeated fields such as several Set-Cookie lines, where `set` would leave
    // only the last.
    for (auto& [name, value] : x.block_fields_) x.response_.insert(title_case(name), value);
    x.block_fields_.clear();
    x.head_done_ = true;
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* self) {
    auto& x = of(self);
    // The bytes are copied because `data` belongs to nghttp2 and is valid only during the
    // callback.
    if (stream_id == x.stream_id_) x.pending_.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // Only records the close. Bytes already in `pending_` stay readable, and the code later tells a
  // normal end from a reset.
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* self) {
    auto& x = of(self);
    if (stream_id == x.stream_id_) {
      x.closed_ = true;
      x.close_code_ = error_code;
    }
    return 0;
  }

  // Copies as much of `staged_` as nghttp2 has room for: a full 65,536-byte piece with a `length`
  // of 16,384 takes four calls. At the end of the body `staged_` is empty, so this returns 0 bytes
  // with the EOF flag, which closes our side of the stream.
  static ssize_t read_request_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                   std::size_t length, std::uint32_t* data_flags,
                                   nghttp2_data_source*, void* self) {
    auto& x = of(self);
    const std::size_t n = std::min(length, x.staged_.size() - x.body_sent_);
    if (n == 0 && !x.body_ended_) return NGHTTP2_ERR_DEFERRED;  // resumed by `stage_body`
    std::memcpy(buf, x.staged_.data() + x.body_sent_, n);
    x.body_sent_ += n;
    if (x.body_ended_ && x.body_sent_ == x.staged_.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Exchange::~H2Exchange() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

// Only queues the settings and the request inside the session; nothing reaches the network until
// `flush`. The session keeps `this` for its callbacks, so the object must stay at the same address
// while the session lives.
Result<void> H2Exchange::start(const bh::request_header<>& request, std::string_view authority,
                               bool has_body) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) {
    return fail(ErrorKind::Other, std::string("HTTP/2 session: ") + nghttp2_strerror(rv));
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::on_stream_close);
  int rv = nghttp2_session_client_new(&session_, cbs, this);
  // The session has its own copy of the callbacks, so the table is freed here whether or not
  // creation succeeded.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return fail(ErrorKind::Other, std::string("HTTP/2 session: ") + nghttp2_strerror(rv));
  }
  // The header list size is only advice to the peer; the check in `on_header` is what enforces it.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeadBytes}};
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv != 0)
    return fail(ErrorKind::Other, std::string("HTTP/2 settings: ") + nghttp2_strerror(rv));

  // Names and values stay alive in `texts` until the request is submitted, which copies them.
  std::vector<std::string> texts;
  // The reserve is needed for correctness: growing the vector would move the strings, and short
  // ones hold their bytes inside the object, leaving `nva` with dangling pointers. Four
  // pseudo-headers take 8 entries, so a request with 3 fields reserves 14.
  texts.reserve(8 + 2 * static_cast<std::size_t>(std::distance(request.begin(), request.end())));
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string name, std::string value) {
    texts.push_back(std::move(name));
    texts.push_back(std::move(value));
    nva.push_back(header(texts[texts.size() - 2], texts.back()));
  };
  std::string path(request.target());
  // HTTP/2 requires the pseudo-headers to come before the ordinary fields.
  add(":method", std::string(request.method_string()));
  add(":scheme", "https");
  add(":authority", std::string(authority));
  add(":path", path.empty() ? "/" : path);
  for (const auto& field : request) {
    std::string name = lower(field.name_string());
    // The authority says it already; HTTP/2 has no connection-specific headers (an HTTP/1.0
    // client's "Connection: keep-alive" is still here).
    if (name == "host" || is_connection_specific(name)) continue;
    add(std::move(name), std::string(field.value()));
  }
  nghttp2_data_provider body{};
  body.read_callback = Callbacks::read_request_body;
  // Without a body provider nghttp2 ends the stream with the request headers. A negative result is
  // an error code, not a stream id.
  stream_id_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      has_body ? &body : nullptr, nullptr);
  if (stream_id_ < 0) {
    return fail(ErrorKind::InvalidInput,
                std::string("HTTP/2 request: ") + nghttp2_strerror(stream_id_));
  }
  return {};
}

// Drains nghttp2's output, joining small frames into fewer writes: chunks of 24, 200 and 16,393
// bytes go out as one write of 16,617. Each chunk is copied, as its pointer holds only until the
// next `nghttp2_session_mem_send`.
asio::awaitable<Result<void>> H2Exchange::flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      co_return fail(ErrorKind::Other,
                     std::string("HTTP/2 send: ") + nghttp2_strerror(static_cast<int>(n)));
    }
    if (n > 0) write_buf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    const bool last = n == 0;
    if (!write_buf_.empty() && (last || write_buf_.size() >= kWriteChunk)) {
      auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(write_buf_), kAwait);
      write_buf_.clear();
      if (ec) co_return fail(Error::from_code(ec));
    }
    if (last) co_return Result<void>{};
  }
}

// Meant for a stream that has closed. Even a close without an error code is a failure here,
// because the response head had not arrived.
Result<void> H2Exchange::stream_failure() const {
  if (close_code_ != NGHTTP2_NO_ERROR) {
    return fail(ErrorKind::ConnectionReset,
                std::string("HTTP/2 stream reset: ") + nghttp2_http2_strerror(close_code_));
  }
  return fail(ErrorKind::UnexpectedEof, "HTTP/2 stream ended before the response");
}

// Flushing comes before reading because the upstream may be waiting for our queued frames, such as
// window updates; reading first could leave both sides waiting. One call does a single read, which
// may complete nothing, so callers loop on their own condition.
asio::awaitable<Result<void>> H2Exchange::pump() {
  if (auto sent = co_await flush(); !sent) co_return sent;
  if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
    co_return fail(ErrorKind::ConnectionAborted, "HTTP/2 connection ended by the upstream");
  }
  read_buf_.resize(kReadChunk);
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(read_buf_), kAwait);
  // Many TLS peers close without a close_notify, which shows up as `stream_truncated`; it is
  // treated like a plain end of stream.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    co_return fail(ErrorKind::UnexpectedEof, "upstream closed the HTTP/2 connection");
  }
  if (ec) co_return fail(Error::from_code(ec));
  const ssize_t used = nghttp2_session_mem_recv(session_, read_buf_.data(), n);
  if (used < 0) {
    co_return fail(ErrorKind::InvalidData,
                   std::string("HTTP/2 receive: ") + nghttp2_strerror(static_cast<int>(used)));
  }
  co_return Result<void>{};
}

// Call only when the current piece is fully sent, since this overwrites `staged_` and resets
// `body_sent_`. A source that yields 0 bytes marks the end of the body.
asio::awaitable<Result<void>> H2Exchange::stage_body() {
  staged_.resize(kBodyPiece);
  body_sent_ = 0;
  auto got = co_await body_(std::span<char>(staged_));
  if (!got) co_return std::unexpected(got.error());
  staged_.resize(*got);
  body_ended_ = *got == 0;
  // Wakes a stream that `read_request_body` had deferred. If none is deferred the call reports an
  // error, which is ignored because the session will ask for the data anyway.
  nghttp2_session_resume_data(session_, stream_id_);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> H2Exchange::send(const bh::request_header<>& request,
                                               std::string_view authority, BodySource body) {
  body_ = std::move(body);
  if (auto started = start(request, authority, static_cast<bool>(body_)); !started) {
    co_return started;
  }
  // One piece of the body at a time: the next is read only once the session has sent this one,
  // and while the upstream's window is shut its frames are read, which may open it again.
  while (body_ && !body_ended_ && !head_done_ && !closed_) {
    if (body_sent_ == staged_.size()) {
      if (auto staged = co_await stage_body(); !staged) co_return staged;
    }
    if (auto sent = co_await flush(); !sent) co_return sent;
    if (body_sent_ < staged_.size()) {
      if (auto got = co_await pump(); !got) co_return got;
    }
  }
  while (!head_done_) {
    if (closed_) co_return stream_failure();
    if (auto got = co_await pump(); !got) co_return got;
  }
  co_return Result<void>{};
}

// Returns 0 at the end of the body, so `into` must not be empty or the two could not be told
// apart. More is read from the upstream only once `pending_` is used up, which is how a slow
// client slows the upstream.
asio::awaitable<Result<std::size_t>> H2Exchange::read_body(std::span<char> into) {
  while (pending_pos_ == pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
    // Checked only after the buffer is empty, so bytes that arrived together with the close are
    // still delivered.
    if (closed_) {
      if (close_code_ != NGHTTP2_NO_ERROR) co_return std::unexpected(stream_failure().error());
      co_return std::size_t{0};
    }
    if (auto got = co_await pump(); !got) co_return std::unexpected(got.error());
  }
  // With 16,000 bytes pending and room for 4,096, three calls return 4,096 and the fourth 3,712.
  const std::size_t n = std::min(into.size(), pending_.size() - pending_pos_);
  std::memcpy(into.data(), pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  co_return n;
}

}  // namespace tarvonic::inbound::http
