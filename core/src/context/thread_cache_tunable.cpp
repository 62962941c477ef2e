/*
 * Builds a tunables text with the per-thread cache off, puts it in the environment and executes
 * the running binary again. The new process finds the cache count already named and gets nullopt,
 * which ends the cycle after one restart. If the exec returns, the old environment is put back.
 */
#include "context/thread_cache_tunable.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <string_view>

namespace tarvonic {

namespace {

constexpr std::string_view kVariable = "GLIBC_TUNABLES";
constexpr std::string_view kCacheCount = "glibc.malloc.tcache_count";
constexpr std::string_view kCacheOff = "glibc.malloc.tcache_count=0";

}  // namespace

std::optional<std::string> tunables_without_thread_cache(const char* current) {
  if (current == nullptr || *current == '\0') return std::string(kCacheOff);
  const std::string_view text(current);
  // Tunables are name=value pairs joined by ':'.
  std::size_t start = 0;
  // With <=, a trailing ':' gives one last empty pair; end + 1 then passes the size and ends the
  // loop.
  while (start <= text.size()) {
    std::size_t end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    const auto pair = text.substr(start, end - start);
    // Compares the whole name, so a longer name with the same beginning does not match. Without
    // '=' the entire pair is the name.
    if (pair.substr(0, pair.find('=')) == kCacheCount) return std::nullopt;
    start = end + 1;
  }
  std::string out(text);
  out += ':';
  out += kCacheOff;
  return out;
}

void restart_without_thread_cache(char** argv) noexcept {
#if defined(__GLIBC__) && defined(__linux__)
  if (argv == nullptr || argv[0] == nullptr) return;
  try {
    const std::string name(kVariable);
    const char* current = ::getenv(name.c_str());
    auto tunables = tunables_without_thread_cache(current);
    if (!tunables) return;
    std::optional<std::string> before;
    // Copied because setenv may invalidate the pointer from getenv.
    if (current != nullptr) before = current;
    if (::setenv(name.c_str(), tunables->c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // No restart: the program goes on with the cache and the surroundings it had.
    if (before) {
      ::setenv(name.c_str(), before->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  } catch (...) {
  }
#else
  (void)argv;
#endif
}

}  // namespace tarvonic
