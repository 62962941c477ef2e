/*
 * Replaces a file by writing a temporary sibling and renaming it over the target, so readers find
 * either the old content or the new, whole.
 */
#include "AppleExtension/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/unique_fd.hpp"

namespace zyvra::apple_extension {
namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void syncFolder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which means the working folder.
  const std::string name = folder.empty() ? "." : folder.string();
  tarvonic::common::UniqueFd dir(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace

bool replaceFileAtomically(const std::filesystem::path& target, std::string_view data,
                           mode_t mode) {
  // Same folder as the target, because rename cannot cross file systems.
  std::string tmp = target.string() + ".XXXXXX";
  tarvonic::common::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return false;
  // The data is synced before the rename, so the target name never refers to unsynced content; the
  // first failing step skips the rest.
  const bool written = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), data) &&
                       ::fsync(fd.get()) == 0 && fd.close() &&
                       ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!written) {
    ::unlink(tmp.c_str());
    return false;
  }
  syncFolder(target.parent_path());
  return true;
}

}  // namespace zyvra::apple_extension
