#pragma once

#include <string_view>

namespace zyvra {

// Opens the operating-system text that the application logs and the UI library sends to the
// back end: this text followed by the version.
inline constexpr std::string_view kDeviceOsPrefix = "Linux_";

}  // namespace zyvra
