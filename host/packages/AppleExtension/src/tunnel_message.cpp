/*
 * Converts tunnel messages between raw bytes and text or JSON. Reading gives nullopt for bytes
 * that are not UTF-8 text. Writing copies bytes unchanged and turns text or JSON into bytes.
 */
#include "AppleExtension/tunnel_message.hpp"

#include "AppleExtension/json_text.hpp"
#include "common/utf8.hpp"

namespace zyvra::apple_extension {

std::optional<std::string> tunnelMsgStr(const Bytes& data) {
  std::string text = toString(data);
  if (!tarvonic::common::is_utf8(text)) return std::nullopt;
  return text;
}

std::optional<nlohmann::json> tunnelMsgJSON(const Bytes& data) {
  return JSONDictionary(toString(data));
}

std::optional<Bytes> fromTunnelMsg(const std::optional<TunnelMessage>& message) {
  if (!message) return std::nullopt;
  if (const auto* bytes = std::get_if<Bytes>(&*message)) return *bytes;
  if (const auto* text = std::get_if<std::string>(&*message)) {
    if (!tarvonic::common::is_utf8(*text)) return std::nullopt;
    return toBytes(*text);
  }
  // Bytes and text have returned by now; a value that cannot be written gives nullopt, like an
  // absent message.
  auto written = writeJSON(std::get<nlohmann::json>(*message));
  if (!written) return std::nullopt;
  return toBytes(*written);
}

}  // namespace zyvra::apple_extension
