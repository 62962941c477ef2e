/*
 * Finds the home folder, XDG folders and the documents folder from the environment, the password
 * database and user-dirs.dirs. An absolute path in a variable wins, and the fallbacks are built
 * below homeFolder(). Without a home folder documentsFolder() gives none, while xdgFolder() can
 * still succeed through its variable.
 */
#include "AppleExtension/standard_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::apple_extension {
namespace {

constexpr std::string_view kDocumentsKey = "XDG_DOCUMENTS_DIR=";

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // An empty or relative value is treated as if the variable were not set.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// One line of user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/Documents" or an absolute quoted path.
std::optional<std::filesystem::path> documentsEntry(std::string_view line,
                                                    const std::filesystem::path& home) {
  if (!line.starts_with(kDocumentsKey)) return std::nullopt;
  line.remove_prefix(kDocumentsKey.size());
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  line = line.substr(1, line.size() - 2);
  if (line.starts_with("$HOME")) {
    line.remove_prefix(5);
    while (line.starts_with('/')) line.remove_prefix(1);
    // "$HOME/" alone means the home folder, which XDG treats as no documents folder.
    if (line.empty()) return std::nullopt;
    // The leading slashes had to go first: joining home with "/Documents" would discard home and
    // give "/Documents".
    return home / std::string(line);
  }
  if (line.starts_with('/')) return std::filesystem::path(std::string(line));
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> homeFolder() {
  if (auto home = absoluteVariable("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() returns -1 when the system states no limit, hence the fallback size. The strings of
  // entry live in this buffer, so the path must be copied out before it goes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is not an error for getpwuid_r(): it returns 0 and leaves found null.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> xdgFolder(const char* variable,
                                               const std::filesystem::path& belowHome) {
  if (auto folder = absoluteVariable(variable)) return folder;
  auto home = homeFolder();
  if (!home) return std::nullopt;
  return *home / belowHome;
}

std::optional<std::filesystem::path> documentsFolder() {
  auto home = homeFolder();
  if (!home) return std::nullopt;
  if (auto config = xdgFolder("XDG_CONFIG_HOME", ".config")) {
    std::ifstream dirs(*config / "user-dirs.dirs");
    // The first usable line wins. If the file cannot be opened, the loop does not run and the
    // default below applies.
    for (std::string line; std::getline(dirs, line);) {
      if (auto entry = documentsEntry(line, *home)) return entry;
    }
  }
  return *home / "Documents";
}

}  // namespace zyvra::apple_extension
