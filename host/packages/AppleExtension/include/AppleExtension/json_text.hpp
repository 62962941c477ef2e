#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zyvra::apple_extension {

// JSON as the message and preference helpers exchange it: the top level is an object or an
// array, texts are valid UTF-8 and numbers finite. Nothing here throws.

// The parsed text; none for bad JSON, bad UTF-8 or a bare scalar at the top level.
std::optional<nlohmann::json> JSONObject(std::string_view text);
std::optional<nlohmann::json> JSONDictionary(std::string_view text);
std::optional<nlohmann::json> JSONArray(std::string_view text);

// Whether `value` can be written as such JSON.
bool isWritableJSON(const nlohmann::json& value);
// The text of `value` (compact, or pretty with two-space indents); none when not writable.
std::optional<std::string> writeJSON(const nlohmann::json& value, bool prettyPrint = false);
// A dictionary's JSON text; none when it is no object or cannot be written.
std::optional<std::string> toJSONString(const nlohmann::json& dictionary, bool prettyPrint);

}  // namespace zyvra::apple_extension
