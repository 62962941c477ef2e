#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "inbound/http/connector.hpp"

struct nghttp2_session;

namespace tarvonic::inbound::http {

// One request and its response over an HTTP/2 connection of its own, driven by libnghttp2 over
// the TLS stream. The response body is handed out as it arrives; the upstream is read only when
// the caller asks for more, so its flow-control window holds back a fast sender. One task only.
class H2Exchange {
 public:
  using Response = boost::beast::http::response<boost::beast::http::buffer_body>;
  // Copies the next request body bytes into its argument; 0 once the body has ended.
  using BodySource = std::function<boost::asio::awaitable<Result<std::size_t>>(std::span<char>)>;

  explicit H2Exchange(TlsUpstream& stream) : stream_(stream) {}
  ~H2Exchange();
  H2Exchange(const H2Exchange&) = delete;
  H2Exchange& operator=(const H2Exchange&) = delete;

  // Sends the request in origin form with `authority` as its authority, its body (when `body`
  // is set) a piece at a time as the upstream's window allows, then waits for the final
  // response head. Its header names come out in title case; its version is 20. When the head
  // comes before the whole body has gone, the rest of the body is not read.
  boost::asio::awaitable<Result<void>> send(const boost::beast::http::request_header<>& request,
                                            std::string_view authority, BodySource body);

  Response& response() { return response_; }

  // Copies the next body bytes into `into`; 0 once the body has ended.
  boost::asio::awaitable<Result<std::size_t>> read_body(std::span<char> into);

 private:
  Result<void> start(const boost::beast::http::request_header<>& request,
                     std::string_view authority, bool has_body);
  // Reads the next piece of the request body and hands it to the session.
  boost::asio::awaitable<Result<void>> stage_body();
  // Writes everything the session has queued.
  boost::asio::awaitable<Result<void>> flush();
  // Flushes, then feeds one read of the upstream into the session.
  boost::asio::awaitable<Result<void>> pump();
  Result<void> stream_failure() const;

  // The session's callbacks, which fill the fields below.
  struct Callbacks;

  TlsUpstream& stream_;
  nghttp2_session* session_ = nullptr;
  std::int32_t stream_id_ = -1;

  // The piece of the request body being sent, from `body_sent_` on.
  BodySource body_;
  std::vector<char> staged_;
  std::size_t body_sent_ = 0;
  bool body_ended_ = false;

  // The header block being received, and the final response once it is complete.
  std::optional<unsigned> block_status_;
  std::vector<std::pair<std::string, std::string>> block_fields_;
  std::size_t block_bytes_ = 0;
  bool head_done_ = false;
  Response response_;

  // Body bytes received and not yet handed out.
  std::string pending_;
  std::size_t pending_pos_ = 0;
  bool closed_ = false;
  std::uint32_t close_code_ = 0;

  std::vector<std::uint8_t> read_buf_;
  std::string write_buf_;
};

// "content-length" -> "Content-Length": HTTP/2 names are lower case, HTTP/1 clients see title
// case.
std::string title_case(std::string_view name);

}  // namespace tarvonic::inbound::http
