/*
 * Wraps a POSIX file descriptor for reading, writing, seeking and text output, and reports failed
 * system calls mainly as std::system_error. Reads go through readSome(), which retries interrupted
 * calls and keeps a running count of the bytes consumed. A handle with closeOnEnd_ set closes its
 * descriptor when it is destroyed or assigned over; a closed or moved-from handle holds -1. Text
 * is encoded completely before it is written, so a character the encoding lacks never leaves half
 * a line behind.
 */
#include "AppleExtension/file_handle.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "common/utf8.hpp"

namespace zyvra::apple_extension {
namespace {

constexpr std::size_t kChunk = 65536;

// The default argument reads errno at the point of the call, so fail() must come right after the
// failing system call. Callers that reject an argument themselves pass the code, such as EINVAL.
[[noreturn]] void fail(const char* what, int err = errno) {
  throw std::system_error(err, std::system_category(), what);
}

int openOrFail(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) fail("open");
  return fd;
}

// Decodes UTF-8 into code points; none for a malformed text.
std::optional<std::u32string> codePoints(std::string_view text) {
  // This check must come first: the loop below relies on each lead byte's length and does not test
  // whether text[i + k] is in range.
  if (!tarvonic::common::is_utf8(text)) return std::nullopt;
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // The mask keeps the payload bits of the lead byte. For E2 82 AC, extra is 2 and the mask
    // 0x0F, so cp starts as 0x2 and grows to 0x82 and then 0x20AC.
    char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> encodeLossless(std::string_view text, TextEncoding encoding) {
  if (encoding == TextEncoding::utf8) {
    if (!tarvonic::common::is_utf8(text)) return std::nullopt;
    return std::string(text);
  }
  auto points = codePoints(text);
  if (!points) return std::nullopt;
  // Up to the limit, a code point is stored as the byte of the same value: 0xE9 fits in one byte
  // under the higher limit, while 0x20AC makes the whole text unencodable.
  const char32_t limit = encoding == TextEncoding::ascii ? 0x7F : 0xFF;
  std::string out;
  for (char32_t cp : *points) {
    if (cp > limit) return std::nullopt;
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

FileHandle::FileHandle(int fd, bool closeOnEnd) : fd_(fd), closeOnEnd_(closeOnEnd) {}

// The source is left with -1, so only one of the two handles closes the descriptor.
FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      closeOnEnd_(other.closeOnEnd_),
      bytesRead_(other.bytesRead_) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (closeOnEnd_ && fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    closeOnEnd_ = other.closeOnEnd_;
    bytesRead_ = other.bytesRead_;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (closeOnEnd_ && fd_ >= 0) ::close(fd_);
}

FileHandle FileHandle::forReading(const std::filesystem::path& path) {
  return FileHandle(openOrFail(path, O_RDONLY));
}
FileHandle FileHandle::forWriting(const std::filesystem::path& path) {
  return FileHandle(openOrFail(path, O_WRONLY));
}
FileHandle FileHandle::forUpdating(const std::filesystem::path& path) {
  return FileHandle(openOrFail(path, O_RDWR));
}

std::size_t FileHandle::readSome(std::uint8_t* into, std::size_t max, const char* what) {
  for (;;) {
    const ssize_t n = ::read(fd_, into, max);
    if (n >= 0) {
      bytesRead_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    // An empty non-blocking pipe gives 0, just as the end of a file does; callers cannot tell the
    // two apart.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) fail(what);
  }
}

std::optional<Bytes> FileHandle::readDataToEnd() {
  Bytes out;
  for (;;) {
    const std::size_t had = out.size();
    // Each pass adds room for one chunk, reads into the new tail and cuts the buffer back to what
    // arrived.
    out.resize(had + kChunk);
    const std::size_t n = readSome(out.data() + had, kChunk, "readDataToEnd");
    out.resize(had + n);
    if (n == 0) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Bytes> FileHandle::readData(std::int64_t upToCount) {
  if (upToCount < 0) fail("readData", EINVAL);
  Bytes out(static_cast<std::size_t>(upToCount));
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t n = readSome(out.data() + got, out.size() - got, "readData");
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  // Asking for 0 bytes gives empty data; asking for more and getting nothing gives none.
  if (got == 0 && upToCount > 0) return std::nullopt;
  return out;
}

void FileHandle::writeData(std::string_view data) {
  // write() may take only part of the data, so the rest is offered again until nothing is left.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("writeData");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::uint64_t FileHandle::offsetInFile() {
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) fail("offsetInFile");
  return static_cast<std::uint64_t>(at);
}

std::uint64_t FileHandle::seekToFileEnd() {
  const off_t at = ::lseek(fd_, 0, SEEK_END);
  if (at < 0) fail("seekToFileEnd");
  return static_cast<std::uint64_t>(at);
}

void FileHandle::seekToOffset(std::uint64_t offset) {
  // A larger value would not fit off_t and could turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    fail("seekToOffset", EINVAL);
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) fail("seekToOffset");
}

void FileHandle::truncateFile(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    fail("truncateFile", EINVAL);
  }
  if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) fail("truncateFile");
  // ftruncate() does not move the file position, so it is set to the new end here; the next write
  // then continues from there.
  seekToOffset(offset);
}

void FileHandle::sync() {
  if (::fsync(fd_) != 0) fail("sync");
}

void FileHandle::closeFileHandle() {
  if (fd_ < 0) fail("closeFileHandle", EBADF);
  // The number is given up before closing, because Linux frees the descriptor even when close()
  // reports EINTR. Closing it a second time could hit an unrelated file that has since received
  // the same number.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) fail("closeFileHandle");
}

Bytes FileHandle::availableData() {
  Bytes out;
  if (fd_ < 0) return out;
  struct stat st {};
  // A regular file is read through to its end. Other descriptors are polled with a zero timeout
  // first, so that an idle pipe returns empty data instead of blocking.
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    return readDataToEnd().value_or(Bytes{});
  }
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, 0) != 1 || !(ready.revents & (POLLIN | POLLHUP))) return out;
  int pending = 0;
  // FIONREAD tells how many bytes are waiting. When it fails or reports none, as after the writer
  // has hung up, one chunk is requested instead.
  const std::size_t want = ::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0
                               ? static_cast<std::size_t>(pending)
                               : kChunk;
  out.resize(want);
  out.resize(readSome(out.data(), want, "availableData"));
  return out;
}

std::string FileHandle::availableString() {
  Bytes data;
  try {
    data = availableData();
  } catch (const std::system_error&) {
    return {};
  }
  std::string text = toString(data);
  if (tarvonic::common::is_utf8(text)) return text;
  return fmt::format("<Non-utf8 data of size{}>", data.size());
}

void FileHandle::write(std::string_view line, std::optional<std::string_view> delimiter,
                       TextEncoding encoding, bool append) {
  if (append) seekToFileEnd();
  if (delimiter) {
    // The delimiter goes before the line. Each of the two is skipped on its own if the encoding
    // cannot hold it.
    if (auto bytes = encodeLossless(*delimiter, encoding)) writeData(*bytes);
  }
  if (auto bytes = encodeLossless(line, encoding)) writeData(*bytes);
}

}  // namespace zyvra::apple_extension
