#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zyvra::apple_extension {

// Four dot-separated decimal numbers 0 to 255 without leading zeros, and nothing else.
bool isValidIPv4(std::string_view text);

// Texts are UTF-8 and counted in user-perceived characters (extended grapheme clusters); a byte
// that is not UTF-8 counts as one character of its own.
std::size_t length(std::string_view text);
std::optional<std::string> firstChar(std::string_view text);
std::optional<std::string> lastChar(std::string_view text);
// The index, in characters, of the first character canonically equal to `character`.
std::optional<std::size_t> find(std::string_view text, std::string_view character);

}  // namespace zyvra::apple_extension
