/*
 * Keeps preferences as one JSON object in a file that other processes may change too. Reads use a
 * cached snapshot, reloaded when the file's stamp differs from the cached one. Writes take a lock
 * file, read the file again, apply the change and replace the file whole. The mutex guards the
 * cache between threads.
 */
#include "AppleExtension/user_defaults.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "AppleExtension/atomic_file.hpp"
#include "AppleExtension/standard_folders.hpp"
#include "common/unique_fd.hpp"

namespace zyvra::apple_extension {
namespace {

constexpr auto kLockLimit = std::chrono::seconds(5);
constexpr auto kLockRetry = std::chrono::milliseconds(10);
constexpr mode_t kFileMode = 0600;

// Takes the exclusive lock, retrying a busy lock for a bounded time.
bool lockExclusive(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kLockLimit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Only a busy lock or an interrupting signal is worth another try; other errors fail at once.
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  return true;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

// A replaced file has a new inode, so two writes within one clock tick still differ.
UserDefaults::Stamp UserDefaults::stampOf(const struct stat& st) {
  return Stamp{
      st.st_dev, st.st_ino, st.st_size,
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
}

std::filesystem::path UserDefaults::standardPath() {
  return xdgFolder("XDG_CONFIG_HOME", ".config").value_or(".config") / "zyvra" / "preferences.json";
}

UserDefaults& UserDefaults::standard() {
  // Built on first use, which fixes the path: a later change to XDG_CONFIG_HOME is not seen.
  static UserDefaults defaults(standardPath());
  return defaults;
}

UserDefaults::Snapshot UserDefaults::readFile() const {
  tarvonic::common::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  Snapshot snapshot;
  // Taken from the open descriptor, so stamp and text belong to the same inode even if the path is
  // replaced in between.
  snapshot.stamp = stampOf(st);
  if (auto text = fd.read_to_end()) snapshot.content = JSONDictionary(*text);
  return snapshot;
}

// Call with mutex_ held, since the returned reference points into the shared cache.
const UserDefaults::Snapshot& UserDefaults::current() {
  struct stat st {};
  std::optional<Stamp> now;
  if (::stat(file_.c_str(), &st) == 0) {
    now = stampOf(st);
  }
  // For a missing file `now` is empty and equals the empty stamp of the last read, so absence is
  // cached too.
  if (!loaded_ || now != cached_.stamp) {
    cached_ = readFile();
    loaded_ = true;
  }
  return cached_;
}

std::optional<nlohmann::json> UserDefaults::object(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto& content = current().content;
  if (!content) return std::nullopt;
  auto it = content->find(key);
  if (it == content->end()) return std::nullopt;
  return *it;
}

bool UserDefaults::set(std::string_view key, nlohmann::json value) {
  return update([&](nlohmann::json& content) { content[std::string(key)] = std::move(value); });
}

bool UserDefaults::remove(std::string_view key) {
  return update([&](nlohmann::json& content) { content.erase(std::string(key)); });
}

bool UserDefaults::update(const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  // The lock needs a file of its own: each write replaces the preferences file, and a lock on the
  // old inode would not hold back a writer that opens the new one.
  const std::string lockPath = file_.string() + ".lock";
  tarvonic::common::UniqueFd lockFile(
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!lockFile || !lockExclusive(lockFile.get())) return false;

  // Read under the lock instead of from the cache, so keys another process has just written are
  // kept.
  Snapshot fresh = readFile();
  // A stamp without content means the file is there but gave no JSON object; stopping here keeps
  // it from being overwritten. A missing file starts from an empty object.
  if (fresh.stamp && !fresh.content) return false;
  nlohmann::json content = fresh.content.value_or(nlohmann::json::object());
  change(content);
  auto text = writeJSON(content, /*prettyPrint=*/true);
  if (!text || !replaceFileAtomically(file_, *text, kFileMode)) return false;
  cached_ = readFile();
  loaded_ = true;
  return true;
}

}  // namespace zyvra::apple_extension
