#pragma once

#include <LoggerKit/logger_kit.hpp>
#include <source_location>
#include <string_view>

namespace zyvra {

// One record of the shared logger under the file and routine names the application's records
// carry ("AppDelegate", "systemDidWake(_:)"); the line is the caller's.
inline void logRoutine(logger_kit::Level level, std::string_view file, std::string_view routine,
                       const logger_kit::Message& message,
                       std::source_location where = std::source_location::current()) {
  logger_kit::LoggerKit::shared().log(level, message, logger_kit::LoggerKit::Clock::now(), file,
                                      routine, static_cast<int>(where.line()));
}

}  // namespace zyvra
