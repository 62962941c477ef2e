/*
 * Hands out the daemon's two folders and opens or replaces files inside them. Each request copies
 * the configured path under a mutex, then passes it to ensureFolder, which makes, opens and checks
 * the folder and yields its descriptor. File work goes through that descriptor, so a folder path
 * swapped in between does not redirect it. The calls that return a string drop ensureFolder's
 * result, so only the descriptor calls tell the caller that a folder was refused.
 */
#include "path_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "AppleExtension/file_handle.hpp"

namespace zyvra::daemon {
namespace {

using tarvonic::common::UniqueFd;
namespace fs = std::filesystem;

constexpr std::string_view kPfConf = "pf.conf";
constexpr std::string_view kBackupDNS = "backupDNS.bak";

struct Folders {
  fs::path working{std::string(PathUtil::kWorkingFolder)};
  fs::path state{std::string(PathUtil::kStateFolder)};
};

// Allocated once and never freed, like the folders below, so both stay usable while static objects
// are being destroyed.
std::mutex& foldersMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
Folders& folders() {
  static auto* value = new Folders;
  return *value;
}

// Returns a copy, so the lock is not held during the file system calls that follow.
fs::path workingFolder() {
  std::lock_guard lock(foldersMutex());
  return folders().working;
}
fs::path stateFolder() {
  std::lock_guard lock(foldersMutex());
  return folders().state;
}

// Makes the folder when missing, then opens it without following a link and keeps it only
// when it is a folder of this user; its mode is then set to `mode`.
std::optional<UniqueFd> ensureFolder(const fs::path& path, mode_t mode) {
  struct stat st {};
  // lstat sees a link itself, even a dangling one, so a link counts as present and is refused by
  // the open below.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // EEXIST passes because another caller may have made the folder since the lstat; the checks on
    // the descriptor judge it. A parent that could not be made shows up here as a failed mkdir.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return std::nullopt;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    errno = EPERM;
    return std::nullopt;
  }
  // mkdir's mode is cut by the umask: 0711 under umask 077 gives 0700, and this step restores
  // 0711.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return std::nullopt;
  return fd;
}

UniqueFd openIn(const std::optional<UniqueFd>& folder, std::string_view name, int flags) {
  if (!folder) return UniqueFd();
  return PathUtil::openFile(*folder, name, flags);
}

}  // namespace

void PathUtil::setFolders(fs::path workingFolder, fs::path stateFolder) {
  std::lock_guard lock(foldersMutex());
  folders().working = std::move(workingFolder);
  folders().state = std::move(stateFolder);
}

std::string PathUtil::helperTmpPath() {
  const auto path = workingFolder();
  ensureFolder(path, kWorkingFolderMode);
  return path.string();
}

std::string PathUtil::helperStatePath() {
  const auto path = stateFolder();
  ensureFolder(path, kStateFolderMode);
  return path.string();
}

std::string PathUtil::pfConfPath() { return (fs::path(helperTmpPath()) / kPfConf).string(); }

std::string PathUtil::backupDNSPath() {
  return (fs::path(helperStatePath()) / kBackupDNS).string();
}

std::optional<UniqueFd> PathUtil::openWorkingFolder() {
  return ensureFolder(workingFolder(), kWorkingFolderMode);
}

std::optional<UniqueFd> PathUtil::openStateFolder() {
  return ensureFolder(stateFolder(), kStateFolderMode);
}

UniqueFd PathUtil::openFile(const UniqueFd& folder, std::string_view name, int flags) {
  const std::string file(name);
  // O_NOFOLLOW guards only the last component, so a name with a slash could still pass through a
  // link or leave the folder.
  if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") {
    errno = EINVAL;
    return UniqueFd();
  }
  return UniqueFd(::openat(folder.get(), file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, kFileMode));
}

bool PathUtil::replaceFile(const UniqueFd& folder, std::string_view name,
                           std::string_view content) {
  // A temporary name of its own for each write: two callers may write at once.
  static std::atomic<unsigned> counter = 0;
  const std::string temporary = "." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                                std::to_string(counter++) + ".tmp";
  // For "pf.conf", process 812 and a first write the name is ".pf.conf.812.0.tmp". With O_EXCL a
  // leftover of that name fails the write and is left alone.
  const int fd = openFile(folder, temporary, O_WRONLY | O_CREAT | O_EXCL).release();
  if (fd < 0) return false;
  bool written = true;
  try {
    apple_extension::FileHandle file(fd);
    file.writeData(content);
    // Synced before the rename; otherwise a crash could leave the final name on a file whose
    // content never reached the disk.
    written = ::fsync(fd) == 0;
    file.closeFileHandle();
  } catch (const std::system_error&) {
    written = false;
  }
  if (written &&
      ::renameat(folder.get(), temporary.c_str(), folder.get(), std::string(name).c_str()) == 0) {
    // The rename itself must reach the disk before the caller acts on it.
    ::fsync(folder.get());
    return true;
  }
  ::unlinkat(folder.get(), temporary.c_str(), 0);
  return false;
}

UniqueFd PathUtil::openPfConf(int flags) { return openIn(openWorkingFolder(), kPfConf, flags); }

UniqueFd PathUtil::openBackupDNS(int flags) { return openIn(openStateFolder(), kBackupDNS, flags); }

}  // namespace zyvra::daemon
