#pragma once

#include <string_view>

namespace tarvonic {

// The core's version text, as the C entry point and the command report it.
inline constexpr std::string_view kCoreVersion = "0.5.11";

}  // namespace tarvonic
