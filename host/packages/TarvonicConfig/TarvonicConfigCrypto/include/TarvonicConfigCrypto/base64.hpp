#pragma once

#include <string>
#include <string_view>

namespace zyvra::tarvonic_config {

// Standard alphabet with "=" padding, on one line.
std::string base64Encode(std::string_view bytes);

// Skips every character outside the alphabet first (line breaks, blanks); a text that still
// does not decode gives no bytes.
std::string base64DecodeIgnoringUnknown(std::string_view text);

}  // namespace zyvra::tarvonic_config
