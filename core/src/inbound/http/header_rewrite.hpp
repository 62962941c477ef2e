#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string_view>

namespace tarvonic::inbound::http {

namespace beast_http = boost::beast::http;

// What a series of "Connection"-like values says: none, close (false) or keep-alive (true).
// The last deciding value wins.
std::optional<bool> keep_alive_decision(const beast_http::fields& headers, std::string_view name);

// Drops the headers that "Connection" and "Proxy-Connection" name, then the fixed hop-by-hop
// headers.
void strip_hop_by_hop_headers(beast_http::fields& headers);

// HTTP/1.0 and older say keep-alive when they mean it; HTTP/1.1 and later say close.
// `version` is 10 for HTTP/1.0, 11 for HTTP/1.1.
void set_connection_header(unsigned version, beast_http::fields& headers, bool keep_alive);

}  // namespace tarvonic::inbound::http
