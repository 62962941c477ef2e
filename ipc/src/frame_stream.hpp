#pragma once

#include <chrono>
#include <string>

#include "zyvra/ipc/codec.hpp"

namespace zyvra::ipc::detail {

// The reading side of one connected socket. Waiting for a frame to begin has no limit (an idle
// connection is normal; another thread ends the wait with shutdown()); a frame once begun must
// be complete within `rest_limit`.
class FrameStream {
 public:
  FrameStream(int fd, std::chrono::milliseconds rest_limit) : fd_(fd), rest_limit_(rest_limit) {}

  // The next frame's body. Any failure ends the stream: Closed at a clean end, else the cause.
  Result<std::string> read();

 private:
  int fd_;
  std::chrono::milliseconds rest_limit_;
  FrameReader reader_;
  std::chrono::steady_clock::time_point frame_begun_{};
};

}  // namespace zyvra::ipc::detail
