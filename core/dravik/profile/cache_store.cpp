#include "dravik/profile/cache_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>

namespace tarvonic::profile {

namespace {
std::mutex g_mutex;
MDB_env* g_env = nullptr;

// Room for the named trees of the store and a map large enough for millions of pairs; LMDB
// reserves address space, not disk.
constexpr unsigned kMaxTrees = 8;
constexpr std::size_t kMapSize = std::size_t{1} << 30;
}  // namespace

Result<void> open_cache_store(const std::filesystem::path& dir) {
  std::lock_guard lock(g_mutex);
  if (g_env != nullptr) return fail(ErrorKind::Other, "cachefile is already initialized");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::from_code(ec));
  ::chmod(dir.c_str(), 0700);
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, kMaxTrees);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  if (rc == 0) rc = mdb_env_open(env, dir.c_str(), MDB_NOTLS, 0600);
  if (rc != 0) {
    if (env != nullptr) mdb_env_close(env);
    return fail(ErrorKind::Other, mdb_strerror(rc));
  }
  g_env = env;
  return {};
}

MDB_env* cache_store() {
  std::lock_guard lock(g_mutex);
  return g_env;
}

}  // namespace tarvonic::profile
