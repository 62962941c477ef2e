/*
 * Opens the folders and files a client names and judges its log path, giving back a reason in
 * words wherever it refuses. Folder and file take the same steps: turn down unusable text, open
 * without following a link, then check type and owner on the open descriptor, so what was checked
 * is what gets used. The log path is never opened here; it is compared with the home part by part
 * and then walked with lstat.
 */
#include "client_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zyvra::daemon {
namespace {

namespace fs = std::filesystem;

// Checks the entry behind an open descriptor, the one every later use goes through.
std::optional<std::string> openedEntryProblem(const std::string& path, int fd, uid_t uid,
                                              mode_t type, std::string_view kind) {
  // The order decides which reason the client sees: a folder of another user given as a file is
  // reported as the wrong type, not as foreign.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return path + ": " + std::strerror(errno);
  if ((st.st_mode & S_IFMT) != type) return path + " is not a " + std::string(kind);
  if (st.st_uid != uid) return path + " belongs to another user";
  return std::nullopt;
}

std::optional<std::string> unusable(std::string_view path) {
  // A NUL inside the view would end the path early at c_str(), so the system would open a shorter
  // path than the one named.
  if (path.empty() || path.find('\0') != std::string_view::npos) return "no usable path";
  return std::nullopt;
}

std::string openProblem(const std::string& path) {
  // Reads errno, so nothing that may change it can come between the failed open and this call.
  // ELOOP is what O_NOFOLLOW gives for a link.
  return errno == ELOOP ? path + " is a link" : path + ": " + std::strerror(errno);
}

}  // namespace

std::expected<tarvonic::common::UniqueFd, std::string> openOwnFolder(std::string_view path,
                                                                     uid_t uid) {
  if (auto problem = unusable(path)) return std::unexpected(*problem);
  const std::string text(path);
  tarvonic::common::UniqueFd fd(
      ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno == ENOTDIR ? text + " is not a folder" : openProblem(text));
  if (auto problem = openedEntryProblem(text, fd.get(), uid, S_IFDIR, "folder")) {
    return std::unexpected(*problem);
  }
  return fd;
}

std::expected<std::string, std::string> readOwnFile(std::string_view path, uid_t uid,
                                                    std::size_t limit) {
  if (auto problem = unusable(path)) return std::unexpected(*problem);
  const std::string text(path);
  // Not blocking: a FIFO in its place must not hold the daemon.
  tarvonic::common::UniqueFd fd(
      ::open(text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(openProblem(text));
  if (auto problem = openedEntryProblem(text, fd.get(), uid, S_IFREG, "regular file")) {
    return std::unexpected(*problem);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(text + ": " + std::strerror(errno));
    if (n == 0) return bytes;
    // Counts the bytes really read, so a file that grows meanwhile is caught too. Tested before
    // the append: with a limit of 10, a file of 10 bytes passes and one of 11 fails.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(text + " is larger than " + std::to_string(limit) + " bytes");
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> logPathProblem(std::string_view logPath, std::string_view homeDir) {
  std::error_code ec;
  // Normalised as text, so ".." cannot climb out unseen: "/home/a/../b/x.log" becomes
  // "/home/b/x.log" and fails against the home "/home/a".
  const fs::path home = fs::absolute(fs::path(std::string(homeDir)), ec).lexically_normal();
  const fs::path log = fs::absolute(fs::path(std::string(logPath)), ec).lexically_normal();
  if (ec) return "the log path cannot be read";
  const std::string problem = "the log path " + std::string(logPath);
  // Component by component, so that "/home/a" does not take in "/home/ab".
  auto homePart = home.begin();
  auto logPart = log.begin();
  // A home written with a closing slash ends in an empty part; stopping there makes "/home/a/" and
  // "/home/a" count the same.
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
      // Below a missing part nothing can exist, so there is nothing further to check.
      if (errno == ENOENT) break;  // made by the core, inside the checked part
      return problem + " cannot be checked";
    }
    if (S_ISLNK(st.st_mode)) return problem + " passes through a link";
  }
  return std::nullopt;
}

}  // namespace zyvra::daemon
