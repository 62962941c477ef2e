#pragma once

#include <optional>
#include <string>

namespace zyvra::apple_extension {

// Owns one descriptor and closes it at the end.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor() { close(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // False when closing reported an error (a write that never reached the file).
  bool close();
  // Everything from the current offset to the end; none on a read error.
  std::optional<std::string> readToEnd() const;

 private:
  int fd_ = -1;
};

}  // namespace zyvra::apple_extension
