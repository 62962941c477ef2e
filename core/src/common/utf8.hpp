#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarvonic::common {

struct Utf8Fault {
  std::size_t valid_up_to = 0;        // bytes before the bad sequence
  std::optional<std::size_t> length;  // length of the bad sequence; none when the input ends early
};

// The first sequence that is not well-formed UTF-8, or nothing.
std::optional<Utf8Fault> find_invalid_utf8(std::string_view text);
inline bool is_utf8(std::string_view text) { return !find_invalid_utf8(text); }

}  // namespace tarvonic::common
