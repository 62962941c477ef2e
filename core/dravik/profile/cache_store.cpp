#include "dravik/profile/cache_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

namespace tarvonic::profile {

namespace {
std::mutex g_mutex;
MDB_env* g_env = nullptr;
std::uint64_t g_generation = 0;

void replace_store(MDB_env* env) {
  MDB_env* old = nullptr;
  {
    std::lock_guard lock(g_mutex);
    old = std::exchange(g_env, env);
    ++g_generation;
  }
  if (old != nullptr) mdb_env_close(old);
}

// Room for the named trees of the store and a map large enough for millions of pairs; LMDB
// reserves address space, not disk.
constexpr unsigned kMaxTrees = 8;
constexpr std::size_t kMapSize = std::size_t{1} << 30;
constexpr mode_t kStoreDirMode = 0700;
// The files LMDB keeps in its folder.
constexpr std::array<const char*, 2> kStoreFiles = {"data.mdb", "lock.mdb"};

// The store's folder sits in a home folder that the core's user owns, while the core may run as
// root: the folder is opened without following a link, must belong to the process's user, and its
// files must be plain files, so that nothing planted there redirects the store's writes.
Result<int> open_store_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), kStoreDirMode) != 0 && errno != EEXIST) {
    return fail(Error::from_errno(errno));
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return fail(ErrorKind::InvalidInput,
                  dir.string() + " is not a directory (a link is refused)");
    }
    return fail(Error::from_errno(errno));
  }
  auto refuse = [fd](Error error) {
    ::close(fd);
    return fail(std::move(error));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(Error::from_errno(errno));
  if (st.st_uid != ::geteuid()) {
    return refuse(Error(ErrorKind::PermissionDenied, dir.string() + " belongs to another user"));
  }
  if (::fchmod(fd, kStoreDirMode) != 0) return refuse(Error::from_errno(errno));
  for (const char* name : kStoreFiles) {
    struct stat file {};
    if (::fstatat(fd, name, &file, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return refuse(Error::from_errno(errno));
    }
    if (!S_ISREG(file.st_mode)) {
      return refuse(Error(ErrorKind::InvalidInput,
                          fmt::format("{}/{} is not a regular file", dir.string(), name)));
    }
  }
  return fd;
}
Result<MDB_env*> open_env(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fail(Error::from_code(ec));
  auto dir_fd = open_store_dir(dir);
  if (!dir_fd) return fail(dir_fd.error());
  // The store opens its files through the folder just checked, so the path can't be swapped
  // for a link in between.
  std::string through_fd = fmt::format("/proc/self/fd/{}", *dir_fd);
  std::string open_path = ::access(through_fd.c_str(), F_OK) == 0 ? through_fd : dir.string();
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, kMaxTrees);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  if (rc == 0) rc = mdb_env_open(env, open_path.c_str(), MDB_NOTLS, 0600);
  ::close(*dir_fd);
  if (rc != 0) {
    if (env != nullptr) mdb_env_close(env);
    return fail(ErrorKind::Other, mdb_strerror(rc));
  }
  return env;
}

}  // namespace

Result<void> open_cache_store(const std::filesystem::path& dir) {
  // One open at a time; the store in use stays reachable until the new one replaces it.
  static std::mutex open_mutex;
  std::lock_guard open_lock(open_mutex);
  auto env = open_env(dir);
  if (!env) {
    close_cache_store();
    return fail(env.error());
  }
  replace_store(*env);
  return {};
}

void close_cache_store() { replace_store(nullptr); }

MDB_env* cache_store() {
  std::lock_guard lock(g_mutex);
  return g_env;
}

std::uint64_t cache_store_generation() {
  std::lock_guard lock(g_mutex);
  return g_generation;
}

}  // namespace tarvonic::profile
