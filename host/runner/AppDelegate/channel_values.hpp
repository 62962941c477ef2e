#pragma once

#include <MethodChannel/value.hpp>
#include <nlohmann/json.hpp>

// The channel's values and the JSON the host's records and the daemon client use.
namespace zyvra::runner {

// Bytes become an array of numbers; a non-finite double becomes null, as JSON has no other.
nlohmann::json toJson(const method_channel::Value& value);
// Keys keep their order; unsigned numbers beyond the signed range become doubles.
method_channel::Value fromJson(const nlohmann::ordered_json& json);

}  // namespace zyvra::runner
