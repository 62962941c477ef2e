/*
 * Keeps one process-wide directory behind a mutex; readers get a copy made under the lock, so a
 * later set cannot change a path already handed out.
 */
#include "common/path.hpp"

#include <mutex>
#include <optional>

namespace tarvonic::common {

namespace {
std::mutex g_mutex;
std::optional<std::filesystem::path> g_dir;
}  // namespace

Result<void> set_config_dir(std::filesystem::path dir) {
  std::lock_guard lock(g_mutex);
  g_dir = std::move(dir);
  return {};
}

Result<std::filesystem::path> config_dir() {
  std::lock_guard lock(g_mutex);
  if (!g_dir) return fail(ErrorKind::Other, "path is not initialized");
  return *g_dir;
}

}  // namespace tarvonic::common
