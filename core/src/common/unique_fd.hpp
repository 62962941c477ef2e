#pragma once

#include <optional>
#include <string>

namespace tarvonic::common {

// Owns one descriptor and closes it at the end.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held and takes `fd`.
  void reset(int fd = -1);
  // False when closing reported an error (a write that never reached the file).
  bool close();
  // Everything from the current offset to the end; none on a read error.
  std::optional<std::string> read_to_end() const;

 private:
  int fd_ = -1;
};

}  // namespace tarvonic::common
