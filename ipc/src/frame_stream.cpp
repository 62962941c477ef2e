/*
 * Reads whole frames from a socket: a loop asks the FrameReader for a body, and when it has none
 * yet, polls, receives a chunk and feeds it. Bytes past a frame's end stay in the reader for the
 * next call. The time limit runs only while part of a frame is held.
 */
#include "frame_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace zyvra::ipc::detail {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

Result<std::string> FrameStream::read() {
  char buf[kReadChunk];
  while (true) {
    auto body = reader_.next();
    if (!body) return std::unexpected(body.error());
    if (*body) {
      // Leftover bytes already begin the next frame, so its time starts now.
      if (reader_.partial()) frame_begun_ = std::chrono::steady_clock::now();
      return std::move(**body);
    }

    // -1 makes poll wait without limit between frames.
    int timeout = -1;
    if (reader_.partial()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          frame_begun_ + rest_limit_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::unexpected(Error{ErrorKind::Truncated, "the rest of a frame did not come"});
      }
      timeout = static_cast<int>(left.count());
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno("poll", errno));
    }
    if (ready == 0) continue;  // the limit is checked above

    // Readiness from poll is no promise of data, and a blocking recv would outlast the limit.
    ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      if (err == ECONNRESET || err == ENOTCONN) return std::unexpected(reader_.finish());
      return std::unexpected(Error::from_errno("recv", err));
    }
    if (n == 0) return std::unexpected(reader_.finish());
    // Asked before feeding, so later chunks of the same frame do not restart its time.
    if (!reader_.partial()) frame_begun_ = std::chrono::steady_clock::now();
    reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

}  // namespace zyvra::ipc::detail
