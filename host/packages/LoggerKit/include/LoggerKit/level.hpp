#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zyvra::logger_kit {

// Ordered by declaration: a minimum of `debug` lets `debug` and everything above through.
enum class Level { verbose, debug, info, warning, error, wtf };

std::string_view rawValue(Level level);
// None for any text but a raw value.
std::optional<Level> levelFromRawValue(std::string_view raw);
// The raw value in upper case, as a line shows it.
std::string upperText(Level level);

}  // namespace zyvra::logger_kit
