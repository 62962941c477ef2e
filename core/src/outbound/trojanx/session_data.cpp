/*
 * Renders session data as one line of text for logs, with the private key reduced to its byte
 * count.
 */
#include "outbound/trojanx/session_data.hpp"

#include <fmt/format.h>

namespace tarvonic {

namespace {

// A backslash goes before quotes and backslashes, so q" comes out as "q\"" and a name can't end
// its own quotes early.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string to_debug_string(const SessionData& data) {
  std::string routes;
  for (const auto& [name, id] : data.routes) {
    if (!routes.empty()) routes += ", ";
    routes += fmt::format("{}: {}", quoted(name), id);
  }
  return fmt::format(
      "SessionData {{ session_id: {}, udp_server_addr: {}, routes: {{{}}}, private_key: <{} "
      "bytes> }}",
      data.session_id, to_string(data.udp_server_addr), routes, data.private_key.size());
}

}  // namespace tarvonic
