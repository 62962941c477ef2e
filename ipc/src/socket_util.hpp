#pragma once

// Small socket helpers shared by the server and the client.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "zyvra/ipc/error.hpp"

namespace zyvra::ipc::detail {

// The address of a socket file; fails when the path does not fit.
Result<sockaddr_un> unix_address(const std::filesystem::path& path);

// Writes all of `bytes`, within the socket's send time limit; no SIGPIPE.
Result<void> write_all(int fd, std::string_view bytes);

Result<void> set_send_limit(int fd, std::chrono::milliseconds limit);
Result<void> set_nonblocking(int fd, bool on);

// A descriptor closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace zyvra::ipc::detail
