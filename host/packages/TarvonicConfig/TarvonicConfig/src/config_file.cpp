/*
 * Reads and replaces whole text files, checking that the bytes fit the requested encoding. Writing
 * goes from writeConifgStr, which validates the text, to replaceFile, which fills a temporary in
 * the target's own folder, syncs it and renames it over the target. A failure up to and including
 * the rename leaves the target as it was. Failures come back as a FileError with the operation,
 * the path and a reason.
 */
#include "TarvonicConfig/config_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/file.hpp"
#include "common/utf8.hpp"

namespace zyvra::tarvonic_config {

namespace {

constexpr mode_t kPrivateMode = 0600;

bool validIn(std::string_view text, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::utf8:
      return tarvonic::common::is_utf8(text);
    case TextEncoding::ascii:
      // Where char is signed, a byte such as 0xC3 is negative and would pass the comparison
      // without the cast.
      return std::all_of(text.begin(), text.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  }
  return false;
}

std::string_view encodingName(TextEncoding encoding) {
  return encoding == TextEncoding::utf8 ? "UTF-8" : "ASCII";
}

std::unexpected<Failure> fileFailure(std::string operation, const std::filesystem::path& path,
                                     int err) {
  return fail(FileError{std::move(operation), path.string(), std::strerror(err)});
}

// write may take fewer bytes than offered, so the view shrinks by what was taken: 4 of 10 written
// leaves 6 for the next round. An interrupted call is repeated; a return of 0 counts as failure,
// so the loop cannot spin.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Makes the rename itself durable; the new content is already in place, so a failure here is
// not reported.
void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::string> readText(const std::filesystem::path& file, TextEncoding encoding) {
  auto bytes = tarvonic::common::read_file(file.string());
  if (!bytes) return fail(FileError{"read", file.string(), bytes.error().text()});
  if (!validIn(*bytes, encoding)) {
    return fail(FileError{"read", file.string(),
                          fmt::format("content is not valid {}", encodingName(encoding))});
  }
  return std::move(*bytes);
}

Result<void> replaceFile(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path folder = file.parent_path();
  // A bare file name has an empty parent path; "." keeps the temporary beside it, on the same file
  // system, as rename requires.
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file 0600 and exclusively, so nobody else can open it in between.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fileFailure("create a temporary beside", file, errno);
  // The caller's errno arrives by value, so close and unlink cannot overwrite it before it is
  // reported.
  auto abandon = [&](std::string operation, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fileFailure(std::move(operation), file, err);
  };
  // The rename carries this mode over, so the target ends up 0600 whatever mode it had before.
  if (::fchmod(fd, kPrivateMode) != 0) return abandon("restrict the temporary of", errno);
  if (!writeAll(fd, bytes)) return abandon("write", errno != 0 ? errno : EIO);
  // Must come before the rename; otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    // Not abandon(), which would close the descriptor a second time.
    const int err = errno;
    ::unlink(temp.c_str());
    return fileFailure("close", file, err);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fileFailure("replace", file, err);
  }
  syncFolder(folder);
  return {};
}

Result<void> writeConifgStr(std::string_view text, const std::filesystem::path& file,
                            [[maybe_unused]] bool atomically, TextEncoding encoding) {
  // Reports success without touching the disk, so this function neither creates an empty file nor
  // empties an existing one.
  if (text.empty()) return {};
  if (!validIn(text, encoding)) {
    return fail(FileError{"write", file.string(),
                          fmt::format("text is not representable in {}", encodingName(encoding))});
  }
  return replaceFile(file, text);
}

}  // namespace zyvra::tarvonic_config
