/*
 * Converts between JSON text and values, accepting only an object or an array at the top level in
 * both directions. The readers share parseContainer() and differ in which container they let
 * through. Writing first checks the whole tree, and a value that cannot be written gives none
 * instead of an exception.
 */
#include "AppleExtension/json_text.hpp"

#include <cmath>

namespace zyvra::apple_extension {
namespace {

bool finiteThroughout(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      // JSON has no NaN or infinity, and dump() would silently write null for them, so they are
      // looked for beforehand.
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (const auto& item : value) {
        if (!finiteThroughout(item)) return false;
      }
      return true;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      // Neither kind has a JSON text form.
      return false;
    default:
      return true;
  }
}

std::optional<nlohmann::json> parseContainer(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value, which the next line turns
  // into none.
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<nlohmann::json> JSONObject(std::string_view text) { return parseContainer(text); }

std::optional<nlohmann::json> JSONDictionary(std::string_view text) {
  auto parsed = parseContainer(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::optional<nlohmann::json> JSONArray(std::string_view text) {
  auto parsed = parseContainer(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return parsed;
}

bool isWritableJSON(const nlohmann::json& value) {
  return (value.is_object() || value.is_array()) && finiteThroughout(value);
}

std::optional<std::string> writeJSON(const nlohmann::json& value, bool prettyPrint) {
  if (!isWritableJSON(value)) return std::nullopt;
  try {
    // Strict error handling: a text that is not UTF-8 makes the value unwritable.
    return value.dump(prettyPrint ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> toJSONString(const nlohmann::json& dictionary, bool prettyPrint) {
  if (!dictionary.is_object()) return std::nullopt;
  return writeJSON(dictionary, prettyPrint);
}

}  // namespace zyvra::apple_extension
