// libFuzzer target: an upstream's HTTP/1 response head through the parser the HTTP proxy uses,
// then the rewrite it gets before it goes to the client: the keep-alive decision, hop-by-hop
// headers stripped, the Connection header set. The rewritten head must serialize.

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "inbound/http/header_rewrite.hpp"

namespace bh = boost::beast::http;
namespace rewrite = tarvonic::inbound::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bh::response_parser<bh::buffer_body> parser;
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  auto& m = parser.get();
  const bool version_11 = size > 0 && (data[0] & 1) != 0;
  (void)rewrite::keep_alive_decision(m, "connection");
  rewrite::strip_hop_by_hop_headers(m);
  rewrite::set_connection_header(version_11 ? 11 : 10, m, (data[size - 1] & 1) != 0);
  bh::response<bh::empty_body> head(m.base());
  std::ostringstream out;
  out << head;
  if (out.str().empty()) std::abort();
  return 0;
}
