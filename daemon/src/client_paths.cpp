#include "client_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zyvra::daemon {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> ownEntryProblem(std::string_view path, uid_t uid, mode_t type,
                                           std::string_view kind) {
  const std::string text(path);
  if (text.empty() || text.find('\0') != std::string::npos) return "no usable path";
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) return text + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return text + " is a link";
  if ((st.st_mode & S_IFMT) != type) return text + " is not a " + std::string(kind);
  if (st.st_uid != uid) return text + " belongs to another user";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ownFolderProblem(std::string_view path, uid_t uid) {
  return ownEntryProblem(path, uid, S_IFDIR, "folder");
}

std::optional<std::string> ownFileProblem(std::string_view path, uid_t uid) {
  return ownEntryProblem(path, uid, S_IFREG, "regular file");
}

std::optional<std::string> logPathProblem(std::string_view logPath, std::string_view homeDir) {
  std::error_code ec;
  const fs::path home = fs::absolute(fs::path(std::string(homeDir)), ec).lexically_normal();
  const fs::path log = fs::absolute(fs::path(std::string(logPath)), ec).lexically_normal();
  if (ec) return "the log path cannot be read";
  const std::string problem = "the log path " + std::string(logPath);
  // Component by component, so that "/home/a" does not take in "/home/ab".
  auto homePart = home.begin();
  auto logPart = log.begin();
  for (; homePart != home.end() && !homePart->empty(); ++homePart, ++logPart) {
    if (logPart == log.end() || *homePart != *logPart) return problem + " lies outside the home";
  }
  if (logPart == log.end()) return problem + " names the home itself";
  // Every part below the home that exists must be a real folder, and the file no link.
  fs::path walked = home;
  for (; logPart != log.end(); ++logPart) {
    if (logPart->empty()) continue;
    walked /= *logPart;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) {
      if (errno == ENOENT) break;  // made by the core, inside the checked part
      return problem + " cannot be checked";
    }
    if (S_ISLNK(st.st_mode)) return problem + " passes through a link";
  }
  return std::nullopt;
}

}  // namespace zyvra::daemon
