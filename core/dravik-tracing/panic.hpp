#pragma once

#include <fmt/format.h>

#include <source_location>
#include <string_view>

namespace tarvonic::tracing {

// Installs the process's fatal-error handler, at most once: an uncaught exception (and every
// other way into std::terminate) and a failed TV_ASSERT each write one ERROR event with target
// "dravik_tracing" and the fields panic.file, panic.line and panic.column, then abort.
void install_panic_hook();

// An unrecoverable fault at `where`: reported as above (on standard error before the handler is
// installed), then the process aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace tarvonic::tracing

// An invariant of ours whose failure leaves no safe way on.
#define TV_ASSERT(condition, ...)                                           \
  do {                                                                      \
    if (!(condition)) ::tarvonic::tracing::panic(fmt::format(__VA_ARGS__)); \
  } while (0)
