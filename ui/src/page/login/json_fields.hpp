#pragma once

// Members of a back-end answer read without trusting their kinds: a member of another kind
// counts as absent instead of raising.

#include <cstdint>
#include <string>

#include "network/net_response.hpp"

namespace appcore::page {

inline std::string textOf(const network::Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  if (found == object.end()) return {};
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number_integer()) return std::to_string(found->get<std::int64_t>());
  return {};
}

inline std::int64_t intOf(const network::Json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto found = object.find(key);
  return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

inline bool boolOf(const network::Json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The answer's "data" member, or null.
inline network::Json dataOf(const network::NetResponse& response) {
  if (!response.data || !response.data->is_object()) return nullptr;
  const auto found = response.data->find("data");
  return found == response.data->end() ? network::Json(nullptr) : *found;
}

}  // namespace appcore::page
