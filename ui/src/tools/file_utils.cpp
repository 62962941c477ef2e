/*
 * Reads, replaces and appends whole texts, creating files and folders for the owner only. Both
 * writers create the parent folder first and send the text through writeAll(); writeFile fills a
 * temporary file and renames it, so a reader sees the old text or the new one. System errors are
 * raised as FileError.
 */
#include "tools/file_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace appcore::tools {
namespace {

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, int error) {
  throw FileError(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

void writeAll(int fd, std::string_view text, const std::filesystem::path& path) {
  // write() may take only part of the text: if 4 of 10 bytes are taken, the loop goes on with the
  // other 6. On failure the descriptor is closed here, on success by the caller.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may change errno.
      const int error = errno;
      ::close(fd);
      fail("cannot write", path, error);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void FileUtils::createFolders(const std::filesystem::path& folder) {
  // Ends the recursion for a relative path, whose topmost parent is empty.
  if (folder.empty()) return;
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return;
  createFolders(folder.parent_path());
  // EEXIST is accepted because another process may create the folder after the check above.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create", folder, errno);
}

std::string FileUtils::readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code error;
    // A missing file reads as empty text; one that exists but cannot be opened raises.
    if (!std::filesystem::exists(path, error)) return {};
    fail("cannot read", path, errno);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void FileUtils::writeFile(std::string_view text, const std::filesystem::path& path) {
  createFolders(path.parent_path());
  std::filesystem::path temporary = path;
  // The temporary file sits beside its target because rename() cannot cross file systems; the
  // process id keeps processes apart.
  temporary += ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create", temporary, errno);
  writeAll(fd, text, temporary);
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("cannot replace", path, error);
  }
}

void FileUtils::appendFile(std::string_view text, const std::filesystem::path& path) {
  createFolders(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open", path, errno);
  writeAll(fd, text, path);
  ::close(fd);
}

}  // namespace appcore::tools
