/*
 * Checks, reads and replaces files named by URLs, and gives the user's standard directories as
 * folder URLs. The file functions turn the URL into a decoded path, ask the system about it and
 * report failure as false or none. The directory functions pass on the result of a folder lookup,
 * including its absence.
 */
#include "AppleExtension/file_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "AppleExtension/atomic_file.hpp"
#include "AppleExtension/standard_folders.hpp"
#include "common/unique_fd.hpp"

namespace zyvra::apple_extension::file_manager {
namespace {

constexpr mode_t kDefaultFileMode = 0644;

std::string pathOf(const Url& url) { return url.urlPath(/*percentEncoded=*/false); }

std::optional<Url> folderURL(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  std::string path = folder->string();
  // The trailing slash marks a folder: without it, resolving a relative reference against the URL
  // would replace the last segment instead of adding to it.
  if (!path.ends_with('/')) path += '/';
  return Url::fileURLPath(path);
}

}  // namespace

bool fileExists(const Url& url) { return fileExists(url, nullptr); }

bool fileExists(const Url& url, bool* isDirectory) {
  struct stat st {};
  // stat() follows symbolic links, so a link to a folder counts as a folder and a dangling link as
  // missing. In the missing case isDirectory is left untouched.
  if (::stat(pathOf(url).c_str(), &st) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool createFile(const Url& url, const std::optional<Bytes>& contents,
                std::optional<mode_t> permissions) {
  // Absent contents produce an empty file.
  const std::string data = contents ? toString(*contents) : std::string();
  return replaceFileAtomically(pathOf(url), data, permissions.value_or(kDefaultFileMode));
}

std::optional<Bytes> contents(const Url& url) {
  tarvonic::common::UniqueFd fd(::open(pathOf(url).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = fd.read_to_end();
  if (!text) return std::nullopt;
  return toBytes(*text);
}

bool isReadableFile(const Url& url) { return ::access(pathOf(url).c_str(), R_OK) == 0; }
bool isWritableFile(const Url& url) { return ::access(pathOf(url).c_str(), W_OK) == 0; }
bool isExecutableFile(const Url& url) { return ::access(pathOf(url).c_str(), X_OK) == 0; }

// Removing an item changes its folder, so the folder's write and search permissions decide, not
// the item's own. Trailing slashes are stripped first; otherwise parent_path() of "/a/b/" would
// give "/a/b", the item itself.
bool isDeletableFile(const Url& url) {
  std::filesystem::path path(pathOf(url));
  while (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  // lstat() examines a link itself, since deleting a link does not touch its target.
  struct stat item {};
  if (!path.has_relative_path() || ::lstat(path.c_str(), &item) != 0) return false;
  const auto folder = path.parent_path();
  struct stat parent {};
  if (::stat(folder.c_str(), &parent) != 0 || ::access(folder.c_str(), W_OK | X_OK) != 0) {
    return false;
  }
  const uid_t me = ::geteuid();
  // In a sticky folder (/tmp) only the item's owner, the folder's owner or root may remove it.
  return !(parent.st_mode & S_ISVTX) || me == 0 || me == item.st_uid || me == parent.st_uid;
}

std::optional<Url> applicationSupportDirectory() {
  return folderURL(xdgFolder("XDG_DATA_HOME", ".local/share"));
}
std::optional<Url> cachesDirectory() { return folderURL(xdgFolder("XDG_CACHE_HOME", ".cache")); }
std::optional<Url> libraryDirectory() {
  auto home = homeFolder();
  if (!home) return std::nullopt;
  return folderURL(*home / ".local");
}
std::optional<Url> documentDirectory() { return folderURL(documentsFolder()); }

}  // namespace zyvra::apple_extension::file_manager
