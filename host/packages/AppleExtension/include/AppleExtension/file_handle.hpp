#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "AppleExtension/bytes.hpp"

namespace zyvra::apple_extension {

enum class TextEncoding { utf8, ascii, isoLatin1 };

// The text in `encoding`, or none when a character has no form there (or `text` is no UTF-8).
std::optional<std::string> encodeLossless(std::string_view text, TextEncoding encoding);

// A file descriptor with throwing operations: failures are std::system_error with the system's
// error number and the operation's name.
class FileHandle {
 public:
  // Takes the descriptor; closes it at the end when `closeOnEnd`.
  explicit FileHandle(int fd, bool closeOnEnd = true);
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();

  static FileHandle forReading(const std::filesystem::path& path);
  static FileHandle forWriting(const std::filesystem::path& path);
  static FileHandle forUpdating(const std::filesystem::path& path);

  int fileDescriptor() const { return fd_; }

  // None when nothing is left.
  std::optional<Bytes> readDataToEnd();
  // Up to `count` bytes; none at the end of the file.
  std::optional<Bytes> readData(std::int64_t upToCount);
  void writeData(std::string_view data);
  void writeData(const Bytes& data) { writeData(toString(data)); }
  std::uint64_t offsetInFile();
  std::uint64_t seekToFileEnd();
  void seekToOffset(std::uint64_t offset);
  void truncateFile(std::uint64_t offset);
  void sync();
  void closeFileHandle();

  // The bytes readable now, without waiting (a file: the rest of it), as UTF-8 text; bytes that
  // are not UTF-8 read "<Non-utf8 data of size" + their count + ">". Never throws.
  std::string availableString();

  // Writes the delimiter (when given and encodable), then the line (when encodable), after
  // seeking to the end when `append`; a line without a form in `encoding` writes nothing.
  void write(std::string_view line, std::optional<std::string_view> delimiter,
             TextEncoding encoding = TextEncoding::utf8, bool append = true);

  // Bytes read through this handle so far.
  std::uint64_t bytesRead() const { return bytesRead_; }

 private:
  Bytes availableData();
  std::size_t readSome(std::uint8_t* into, std::size_t max, const char* what);

  int fd_ = -1;
  bool closeOnEnd_ = true;
  std::uint64_t bytesRead_ = 0;
};

}  // namespace zyvra::apple_extension
