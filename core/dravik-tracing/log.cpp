#include "dravik-tracing/log.hpp"

#include <cstdio>

namespace tarvonic::tracing {

// Minimal sink until the full pipeline (filter, format, rotation) is in place.
bool enabled(Level level, std::string_view) { return level >= Level::Info; }

void emit(Level, std::string_view target, const char*, int, std::string message) {
  std::fprintf(stdout, "%.*s: %s\n", static_cast<int>(target.size()), target.data(),
               message.c_str());
}

}  // namespace tarvonic::tracing
