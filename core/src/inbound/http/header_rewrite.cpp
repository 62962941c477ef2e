/*
 * Works out from connection headers whether a client wants the connection kept, removes the
 * headers that concern one hop only, and writes the connection header of an outgoing message. The
 * functions share no state, but their order matters on the same fields. keep_alive_decision has to
 * run before strip_hop_by_hop_headers, which erases what it reads, and set_connection_header after
 * it, or its header is erased again.
 */
#include "inbound/http/header_rewrite.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <string>
#include <vector>

#include "inbound/http/request_target.hpp"

namespace tarvonic::inbound::http {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop{
    "Keep-Alive",
    "Transfer-Encoding",
    "TE",
    "Connection",
    "Trailer",
    "Upgrade",
    "Proxy-Authorization",
    "Proxy-Authenticate",
    "Proxy-Connection",
};

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

// Calls f with each comma-separated piece, trimmed of blanks.
template <class F>
void for_each_token(std::string_view value, F&& f) {
  std::size_t start = 0;
  // The <= lets a last empty piece through: for "a," start becomes 2, equal to the size, so f gets
  // "" before start moves to 3 and ends the loop. An empty value gives one empty piece.
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    f(trim(value.substr(start, comma - start)));
    start = comma + 1;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

std::optional<bool> keep_alive_decision(const beast_http::fields& headers, std::string_view name) {
  std::optional<bool> decision;
  auto range = headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value = it->value();
    // A value that is skipped or decides nothing leaves an earlier decision standing.
    if (!is_visible_ascii(value)) continue;
    if (iequals(value, "close")) {
      decision = false;
      continue;
    }
    bool keep = false;
    for_each_token(value,
                   [&](std::string_view piece) { keep = keep || iequals(piece, "keep-alive"); });
    if (keep) decision = true;
  }
  return decision;
}

void strip_hop_by_hop_headers(beast_http::fields& headers) {
  // Copies, not views: the values belong to fields that the erasures below destroy.
  std::vector<std::string> named;
  for (std::string_view source :
       {std::string_view("Connection"), std::string_view("Proxy-Connection")}) {
    auto range = headers.equal_range(source);
    for (auto it = range.first; it != range.second; ++it) {
      std::string_view value = it->value();
      if (!is_visible_ascii(value) || iequals(value, "close")) continue;
      for_each_token(value, [&](std::string_view piece) { named.emplace_back(piece); });
    }
  }
  for (const auto& name : named) {
    // The check drops the empty pieces that for_each_token passes on.
    if (is_token(name)) headers.erase(name);
  }
  for (auto name : kHopByHop) headers.erase(name);
}

void set_connection_header(unsigned version, beast_http::fields& headers, bool keep_alive) {
  if (version <= 10) {
    if (keep_alive) headers.set(beast_http::field::connection, "keep-alive");
  } else if (!keep_alive) {
    headers.set(beast_http::field::connection, "close");
  }
}

}  // namespace tarvonic::inbound::http
