#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "AppleExtension/bytes.hpp"

namespace zyvra::apple_extension {

// A message for a packet-tunnel provider: bytes, a text, or a JSON object or array.
using TunnelMessage = std::variant<Bytes, std::string, nlohmann::json>;

// The bytes as UTF-8 text; none when they are not valid UTF-8.
std::optional<std::string> tunnelMsgStr(const Bytes& data);
// The bytes as a JSON object; none when they are no JSON or not an object.
std::optional<nlohmann::json> tunnelMsgJSON(const Bytes& data);
// Bytes as they are, a text as its UTF-8 bytes (none when not valid UTF-8), JSON as its compact
// text (none when it cannot be written).
std::optional<Bytes> fromTunnelMsg(const std::optional<TunnelMessage>& message);

}  // namespace zyvra::apple_extension
