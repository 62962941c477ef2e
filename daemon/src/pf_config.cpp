#include "pf_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "AppleExtension/file_handle.hpp"
#include "path_util.hpp"

namespace zyvra::daemon {
namespace {

using apple_extension::FileDescriptor;
using apple_extension::FileHandle;

constexpr std::string_view kPfConfName = "pf.conf";

// A temporary name of its own for each write: two clients may write at once.
std::string temporaryName() {
  static std::atomic<unsigned> counter = 0;
  return std::string(kPfConfName) + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter++) + ".tmp";
}

}  // namespace

bool PfConfig::write(std::string_view rules) {
  const auto folder = PathUtil::openWorkingFolder();
  if (!folder) return false;
  removeIfPresent();
  const std::string temporary = temporaryName();
  const int fd = PathUtil::openFile(*folder, temporary, O_WRONLY | O_CREAT | O_EXCL).release();
  if (fd < 0) return false;
  bool written = true;
  try {
    FileHandle file(fd);
    file.writeData(rules);
    written = ::fsync(fd) == 0;
    file.closeFileHandle();
  } catch (const std::system_error&) {
    written = false;
  }
  if (written && ::renameat(folder->get(), temporary.c_str(), folder->get(),
                            std::string(kPfConfName).c_str()) == 0) {
    return true;
  }
  ::unlinkat(folder->get(), temporary.c_str(), 0);
  return false;
}

bool PfConfig::removeIfPresent() {
  const auto folder = PathUtil::openWorkingFolder();
  if (!folder) return false;
  struct stat st {};
  const std::string name(kPfConfName);
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return ::unlinkat(folder->get(), name.c_str(), 0) == 0;
}

std::optional<std::string> PfConfig::remove() {
  const std::string path = PathUtil::pfConfPath();
  const auto folder = PathUtil::openWorkingFolder();
  if (!folder) return "the folder of " + path + " cannot be opened";
  if (::unlinkat(folder->get(), std::string(kPfConfName).c_str(), 0) != 0) {
    return "“" + std::string(kPfConfName) + "” couldn’t be removed: " + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace zyvra::daemon
