/*
 * Keeps one fixed file name in the working folder, which each method opens for itself before it
 * touches the entry by name.
 */
#include "pf_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "path_util.hpp"

namespace zyvra::daemon {
namespace {

constexpr std::string_view kPfConfName = "pf.conf";

}  // namespace

bool PfConfig::write(std::string_view rules) {
  const auto folder = PathUtil::openWorkingFolder();
  if (!folder) return false;
  // Its result is not needed, as replaceFile decides the outcome. With the old file gone first, a
  // failed write leaves no rules rather than outdated ones.
  removeIfPresent();
  return PathUtil::replaceFile(*folder, kPfConfName, rules);
}

bool PfConfig::removeIfPresent() {
  const auto folder = PathUtil::openWorkingFolder();
  if (!folder) return false;
  struct stat st {};
  const std::string name(kPfConfName);
  // Looks at the entry itself, so a dangling link counts as present and is unlinked.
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
