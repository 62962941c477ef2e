// libFuzzer target: a client's request head through the parser the HTTP proxy uses, then the
// proxy's own readings of it: the target in its four forms, "Host", the keep-alive rule, the
// hop-by-hop removal and the log form of the target.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inbound/http/header_rewrite.hpp"
#include "inbound/http/request_target.hpp"

namespace bh = boost::beast::http;
namespace http = tarvonic::inbound::http;

namespace {

void read_target(std::string_view text, const bh::fields& fields) {
  // The log form never keeps what stood before an '@' in the authority.
  const std::string logged = http::uri_log_text(text);
  if (logged.size() > text.size()) std::abort();
  auto target = http::parse_request_target(text);
  if (!target) return;
  (void)target->log_text();
  if (target->authority) (void)http::authority_to_address(target->scheme, *target->authority);
  auto host = fields.find(bh::field::host);
  if (host != fields.end() && http::is_visible_ascii(host->value())) {
    if (auto authority = http::parse_authority(host->value())) {
      (void)http::authority_to_address(target->scheme, *authority);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The bare target and authority parsers, on text no head parser has checked.
  (void)http::parse_authority(input);
  read_target(input, bh::fields{});

  bh::request_parser<bh::empty_body> parser;
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!parser.is_header_done()) return 0;
  auto& req = parser.get();
  read_target(req.target(), req.base());
  (void)http::keep_alive_decision(req, "connection");
  (void)http::keep_alive_decision(req, "proxy-connection");
  bh::fields copy = req.base();
  http::strip_hop_by_hop_headers(copy);
  for (std::string_view name :
       {"Connection", "Transfer-Encoding", "Proxy-Connection", "Keep-Alive"}) {
    if (copy.find(name) != copy.end()) std::abort();
  }
  http::set_connection_header(req.version(), copy, req.version() < 11);
  return 0;
}
