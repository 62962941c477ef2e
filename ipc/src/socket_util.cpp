/*
 * Small wrappers around socket calls that return failures as Result values instead of leaving them
 * in errno. They build a Unix address, send a whole buffer, and set the send time limit and the
 * non-blocking flag.
 */
#include "socket_util.hpp"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zyvra::ipc::detail {

Result<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The last byte must stay zero to end the path: a 108-byte sun_path holds at most 107
  // characters.
  if (text.empty() || text.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(
        Error{ErrorKind::InvalidInput, "socket path is empty or too long: " + text});
  }
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// send may take just part of the bytes, so the rest is offered again. An error can come after some
// bytes have left, so the caller must not start another frame on that stream.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // On a blocking socket this means the send limit ran out. A non-blocking one would end up
      // here as soon as its buffer is full.
      if (err == EAGAIN || err == EWOULDBLOCK) {
        return std::unexpected(Error{ErrorKind::TimedOut, "the peer does not take the frame"});
      }
      if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) {
        return std::unexpected(Error{ErrorKind::Closed, "connection closed while sending"});
      }
      return std::unexpected(Error::from_errno("send", err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// 1500 ms becomes 1 s and 500000 us. A limit of zero means no limit to the kernel.
Result<void> set_send_limit(int fd, std::chrono::milliseconds limit) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return std::unexpected(Error::from_errno("setsockopt SO_SNDTIMEO", errno));
  }
  return {};
}

Result<void> set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(Error::from_errno("fcntl F_GETFL", errno));
  // Changes the one bit and keeps the other status flags as they were.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) {
    return std::unexpected(Error::from_errno("fcntl F_SETFL", errno));
  }
  return {};
}

}  // namespace zyvra::ipc::detail
