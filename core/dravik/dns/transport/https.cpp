/*
 * Carries one DNS message as an HTTP/1.1 POST over a fresh TLS connection and decodes the reply.
 * The exchange connects, encodes and writes the request, then gathers the response in a single
 * fixed buffer: first up to the empty line, then up to the announced body length. A Beast parser
 * is given the head alone, and its error codes are turned into fixed texts. Transport trouble, a
 * bad status, an overfull buffer and undecodable DNS data each come back as a different kind of
 * TransportError.
 */
#include "dravik/dns/transport/https.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "common/utf8.hpp"
#include "dravik/dns/transport/tcp.hpp"
#include "dravik/dns/transport/time_limit.hpp"
#include "dravik/dns/transport/tls_stream.hpp"

namespace tarvonic::dns::transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::string_view;

namespace {

constexpr std::string_view kTarget = "dravik::dns::transport::https";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Collects the status and the headers; refuses more headers than the transport has room for.
class HeadParser : public http::basic_parser<false> {
 public:
  ResponseHead head;
  bool too_many = false;

 private:
  void on_request_impl(http::verb, string_view, string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, string_view, int, boost::beast::error_code&) override {
    head.status = static_cast<std::uint16_t>(code);
  }
  void on_field_impl(http::field, string_view name, string_view value,
                     boost::beast::error_code& ec) override {
    // Sixteen headers are kept and the seventeenth stops the parse. The flag is needed because
    // header_limit has no text of its own in head_error_text and would read as "invalid token".
    if (head.headers.size() == kMaxResponseHeaders) {
      too_many = true;
      ec = http::error::header_limit;
      return;
    }
    head.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  // Reports the whole piece as consumed without keeping it; exchange takes the body from its own
  // buffer.
  std::size_t on_body_impl(string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body,
                                 boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

// The head parser's failure in the words the rest of the system reports.
std::string_view head_error_text(const boost::beast::error_code& ec, bool too_many) {
  if (too_many) return "too many headers";
  if (ec == http::error::bad_version) return "invalid HTTP version";
  if (ec == http::error::bad_status || ec == http::error::bad_reason) {
    return "invalid response status";
  }
  if (ec == http::error::bad_field) return "invalid header name";
  if (ec == http::error::bad_value || ec == http::error::bad_obs_fold) {
    return "invalid header value";
  }
  if (ec == http::error::bad_line_ending) return "invalid new line";
  if (ec == http::error::bad_content_length) return "invalid Content-Length value";
  // Everything not listed above ends here, including need_more for a head that breaks off.
  return "invalid token";
}

TransportError closed_early(std::string_view part) {
  return TransportError::network(Error(
      ErrorKind::UnexpectedEof, fmt::format("connection closed before the HTTP {} arrived", part)));
}

}  // namespace

std::vector<std::uint8_t> build_doh_request(std::string_view path, std::string_view host,
                                            const std::vector<std::uint8_t>& body) {
  // Content-Length counts the encoded message alone, so a 29-byte query gives 29. The empty line
  // must come last, since the raw body bytes are appended straight after it.
  std::string head = fmt::format(
      "POST {} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Content-Type: application/dns-message\r\n"
      "Accept: application/dns-message\r\n"
      "User-Agent: {}\r\n"
      "Content-Length: {}\r\n"
      "\r\n",
      path, host, kDohUserAgent, body.size());
  std::vector<std::uint8_t> request(head.begin(), head.end());
  request.insert(request.end(), body.begin(), body.end());
  return request;
}

TransportResult<ResponseHead> parse_response_head(std::string_view head) {
  HeadParser parser;
  parser.eager(false);
  // Beast compares a declared Content-Length with its body limit while finishing the head; lifting
  // the limit leaves the size decision to exchange and its buffer.
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  // Running out of input must count as a failure, or a partial head would pass as a parsed one.
  if (!ec && !parser.is_header_done()) ec = http::error::need_more;
  if (ec) {
    return fail(TransportError::network(
        Error(ErrorKind::InvalidData, std::string(head_error_text(ec, parser.too_many)))));
  }
  ResponseHead result = std::move(parser.head);
  if (auto length = parser.content_length()) result.content_length = *length;
  return result;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  // Each round copies the valid part, adds one U+FFFD and drops the faulty bytes. For a 3-byte
  // text with a one-byte fault at offset 1, it keeps byte 0, skips 2 and leaves the last byte for
  // the next round.
  while (auto fault = common::find_invalid_utf8(text)) {
    out.append(text.substr(0, fault->valid_up_to));
    out += "\xef\xbf\xbd";
    // A fault without a length takes in all the remaining text, which then becomes a single
    // replacement mark.
    std::size_t skip =
        fault->valid_up_to + fault->length.value_or(text.size() - fault->valid_up_to);
    text.remove_prefix(std::min(skip, text.size()));
  }
  out.append(text);
  return out;
}

asio::awaitable<TransportResult<Message>> HttpsTransport::exchange(const Message& message) {
  auto tls = co_await connect_tls(hostname_, addr_, interface_, trust_);
  if (!tls) co_return fail(tls.error());
  TV_TRACE(kTarget, "TLS stream connected");

  // Without a configured hostname the Host header carries the server's IP text.
  const std::string host = hostname_ ? *hostname_ : ip_text(addr_.address());
  auto body = message.encode();
  if (!body) co_return fail(TransportError::proto(body.error()));
  auto request = build_doh_request(path_, host, *body);
  TV_TRACE(kTarget, "Sending {} bytes of data to {} over HTTPS", request.size(), addr_text(addr_));
  auto [wec, written] =
      co_await asio::async_write(tls->stream(), asio::buffer(request), use_checked);
  if (wec) co_return fail(TransportError::network(io_error(wec)));
  TV_TRACE(kTarget, "Wrote {} bytes", written);

  std::vector<std::uint8_t> buf(kHttpsResponseBuffer, 0);
  std::size_t total = 0;
  // Appends at `total` and returns the count. The end of the stream is not an error here: bytes
  // that came with it still count, and the callers treat a count of 0 as an early close.
  auto read_more = [&]() -> asio::awaitable<TransportResult<std::size_t>> {
    auto [ec, n] = co_await tls->stream().async_read_some(
        asio::buffer(buf.data() + total, buf.size() - total), use_checked);
    if (ec && !is_stream_end(ec)) co_return fail(TransportError::network(io_error(ec)));
    total += n;
    co_return n;
  };

  std::size_t head_len = 0;
  for (;;) {
    // A full buffer must be caught before reading, because a read into zero bytes of space could
    // return 0 and pass for a closed connection.
    if (total == buf.size()) co_return fail(TransportError::wire());
    auto n = co_await read_more();
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail(closed_early("response head"));
    // The search covers all bytes so far, not just the new ones, since the four-byte terminator
    // may be split between two reads.
    std::string_view seen(reinterpret_cast<const char*>(buf.data()), total);
    if (auto pos = seen.find(kHeadEnd); pos != std::string_view::npos) {
      // The head includes its terminator: found at 120, it gives 124, and bytes from there on are
      // body.
      head_len = pos + kHeadEnd.size();
      break;
    }
  }
  TV_TRACE(kTarget, "Received {} bytes of data", total);

  auto head =
      parse_response_head(std::string_view(reinterpret_cast<const char*>(buf.data()), head_len));
  if (!head) co_return fail(head.error());
  // Only 200 is accepted; redirects are not followed, and the rest of the body is not awaited.
  if (head->status != 200) co_return fail(TransportError::wrong_http_status(head->status));
  for (const auto& [name, value] : head->headers) {
    // Header values may hold arbitrary bytes, so they are made valid UTF-8 before they reach the
    // log.
    TV_TRACE(kTarget, "Header {} -> {}", name, utf8_lossy(value));
  }
  // Capped so the sum cannot overflow; a body past the buffer fails once the buffer is full.
  std::size_t expected = total;
  if (head->content_length) {
    // With a 150-byte head and a length of 300 the loop reads until 450 bytes are in. A length of
    // 5000 is cut to 4096, giving 4246, which the buffer cannot reach, so the wire error follows.
    expected = head_len +
               static_cast<std::size_t>(std::min<std::uint64_t>(*head->content_length, buf.size()));
  }
  while (total < expected) {
    if (total == buf.size()) co_return fail(TransportError::wire());
    auto n = co_await read_more();
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail(closed_early("response body"));
  }
  std::span<const std::uint8_t> reply(buf.data() + head_len, total - head_len);
  TV_TRACE(kTarget, "HTTP body has {} bytes", reply.size());
  auto decoded = Message::decode(reply);
  // Closing before the result is checked covers both a good and an undecodable reply.
  tls->close();
  if (!decoded) co_return fail(TransportError::proto(decoded.error()));
  co_return std::move(*decoded);
}

}  // namespace tarvonic::dns::transport
