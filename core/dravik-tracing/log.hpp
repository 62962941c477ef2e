#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tarvonic::tracing {

// Five levels, from most to least verbose.
enum class Level { Trace, Debug, Info, Warn, Error };

// Whether an event of this level and target passes the process-wide filter.
bool enabled(Level level, std::string_view target);

// Writes one event; callers go through the TV_* macros so a filtered event costs no formatting.
void emit(Level level, std::string_view target, const char* file, int line, std::string message);

}  // namespace tarvonic::tracing

#define TV_LOG(level, target, ...)                                                        \
  do {                                                                                    \
    if (::tarvonic::tracing::enabled(level, target)) {                                    \
      ::tarvonic::tracing::emit(level, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    }                                                                                     \
  } while (0)

#define TV_TRACE(target, ...) TV_LOG(::tarvonic::tracing::Level::Trace, target, __VA_ARGS__)
#define TV_DEBUG(target, ...) TV_LOG(::tarvonic::tracing::Level::Debug, target, __VA_ARGS__)
#define TV_INFO(target, ...) TV_LOG(::tarvonic::tracing::Level::Info, target, __VA_ARGS__)
#define TV_WARN(target, ...) TV_LOG(::tarvonic::tracing::Level::Warn, target, __VA_ARGS__)
#define TV_ERROR(target, ...) TV_LOG(::tarvonic::tracing::Level::Error, target, __VA_ARGS__)
