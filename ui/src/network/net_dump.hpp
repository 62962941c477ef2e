#pragma once

// The text forms of the request and response dumps. The dumps go into the operation log, which
// support tickets carry out of the machine, so secrets are replaced by "<masked:N>" (N the
// value's length): the header values of "x-token" and "New-Token", and the JSON keys "token",
// "newToken", "baseToken", "password", "newPwd" and "oldPwd" at any depth.

#include <chrono>
#include <string>
#include <string_view>

#include "network/net_response.hpp"

namespace appcore::network::dump {

bool equalsIgnoringCase(std::string_view a, std::string_view b);
std::string masked(std::string_view secret);
bool isSecretHeader(std::string_view name);
// "0:00:10.000000": hours, minutes, seconds and six decimals.
std::string formatDuration(std::chrono::microseconds duration);
// "{name: value, name: value}" in order; secret headers masked.
std::string headersText(const TextPairs& headers);
// The same form without masking (query parameters).
std::string pairsText(const TextPairs& pairs);
// A JSON text with its secret keys masked; any other text as it is.
std::string maskedText(std::string_view text);
std::string maskedJson(const Json& value);
// "null" for no body.
std::string bodyText(const Body& body);
// Milliseconds since 1970.
std::string nowMillis();

}  // namespace appcore::network::dump
