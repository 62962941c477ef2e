/*
 * Translates between channel values and JSON by walking the tree recursively, one level of nesting
 * for each call. The two directions are not exact inverses: bytes leave as an array of numbers and
 * would come back as a list, and a non-finite double comes back as null.
 */
#include "AppDelegate/channel_values.hpp"

#include <cmath>
#include <limits>

namespace zyvra::runner {

using method_channel::Value;

nlohmann::json toJson(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      return nullptr;
    case Value::Kind::boolean:
      return *value.asBool();
    case Value::Kind::integer:
      return *value.asInt();
    case Value::Kind::real:
      return std::isfinite(*value.asDouble()) ? nlohmann::json(*value.asDouble()) : nullptr;
    case Value::Kind::text:
      return *value.asString();
    case Value::Kind::bytes: {
      auto array = nlohmann::json::array();
      for (auto byte : *value.asBytes()) array.push_back(byte);
      return array;
    }
    case Value::Kind::list: {
      auto array = nlohmann::json::array();
      for (const auto& item : *value.asList()) array.push_back(toJson(item));
      return array;
    }
    case Value::Kind::map: {
      auto object = nlohmann::json::object();
      // The result is a plain json object, which sorts its keys, so the order of the map's entries
      // is not kept in this direction.
      for (const auto& [key, item] : value.asMap()->entries()) object[key] = toJson(item);
      return object;
    }
  }
  // Reached only by a kind outside the enumeration; the switch handles each named one.
  return nullptr;
}

Value fromJson(const nlohmann::ordered_json& json) {
  switch (json.type()) {
    case nlohmann::ordered_json::value_t::boolean:
      return json.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return json.get<std::int64_t>();
    // The parser stores non-negative integers as unsigned, so an ordinary 5 comes through here and
    // not through number_integer. Up to 9223372036854775807 the value stays an integer;
    // 9223372036854775808 becomes a double, and larger values may lose their low digits.
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const auto v = json.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v);
      }
      return static_cast<double>(v);
    }
    case nlohmann::ordered_json::value_t::number_float:
      return json.get<double>();
    case nlohmann::ordered_json::value_t::string:
      return json.get<std::string>();
    case nlohmann::ordered_json::value_t::array: {
      method_channel::List list;
      for (const auto& item : json) list.push_back(fromJson(item));
      return list;
    }
    case nlohmann::ordered_json::value_t::object: {
      method_channel::Map map;
      for (const auto& [key, item] : json.items()) map.set(key, fromJson(item));
      return map;
    }
    case nlohmann::ordered_json::value_t::binary: {
      const auto& binary = json.get_binary();
      return method_channel::Bytes(binary.begin(), binary.end());
    }
    // Null lands here, and so does the discarded value of a failed parse.
    default:
      return nullptr;
  }
}

}  // namespace zyvra::runner
