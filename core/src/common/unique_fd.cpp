/*
 * Moves, closes and drains a single owned descriptor, a negative number meaning none. Replacing a
 * descriptor goes through close, which empties the owner before the system call.
 */
#include "common/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace tarvonic::common {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  close();
  fd_ = fd;
}

bool UniqueFd::close() {
  if (fd_ < 0) return true;
  const int fd = release();
  // Linux frees the descriptor even when close fails, so it is never retried.
  return ::close(fd) == 0 || errno == EINTR;
}

std::optional<std::string> UniqueFd::read_to_end() const {
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // A signal arrived before any data was read; what was collected so far stays valid.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace tarvonic::common
