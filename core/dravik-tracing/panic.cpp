/*
 * Turns a fatal fault into one report and then an abort. Both panic and the terminate handler go
 * through report, which picks its output by g_hook_installed: an ERROR event once the handler is
 * set, plain text on standard error before that.
 */
#include "dravik-tracing/panic.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "dravik-tracing/format.hpp"
#include "dravik-tracing/log.hpp"

namespace tarvonic::tracing {

namespace {

constexpr std::string_view kTarget = "dravik_tracing";
// An exception carries no throw site.
constexpr std::string_view kUnknownFile = "<unknown>";

std::once_flag g_hook_once;
std::atomic<bool> g_hook_installed{false};

void report(std::string_view file, std::uint32_t line, std::uint32_t column,
            std::string_view message) {
  // Building or logging the text may throw; swallowing that here lets both callers still reach
  // std::abort.
  try {
    std::string description = fmt::format("panicked at {}:{}:{}:\n{}", file, line, column, message);
    if (!g_hook_installed.load(std::memory_order_acquire)) {
      description += '\n';
      (void)!::write(STDERR_FILENO, description.data(), description.size());
      return;
    }
    TV_ERROR_FIELDS(kTarget,
                    (Fields{{"panic.file", file}, {"panic.line", line}, {"panic.column", column}}),
                    "{}", description);
  } catch (...) {
    // Nothing more can be said about a fault whose report can't be built.
  }
}

std::string current_exception_text() {
  // A throw that nobody caught is still the current exception inside the terminate handler, so
  // rethrowing it is how its text is reached. A bare std::terminate call outside a catch block has
  // none.
  std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "uncaught exception of unknown type";
  }
}

[[noreturn]] void on_terminate() {
  report(kUnknownFile, 0, 0, current_exception_text());
  std::abort();
}

}  // namespace

void install_panic_hook() {
  std::call_once(g_hook_once, [] {
    std::set_terminate(on_terminate);
    // Stored after set_terminate, so a thread that reads true also finds the handler in place.
    g_hook_installed.store(true, std::memory_order_release);
  });
}

void panic(std::string_view message, std::source_location where) {
  report(source_path(where.file_name()), where.line(), where.column(), message);
  std::abort();
}

}  // namespace tarvonic::tracing
