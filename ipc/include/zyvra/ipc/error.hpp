#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zyvra::ipc {

enum class ErrorKind {
  BadFrame,       // not a frame of this protocol; the connection ends
  FrameTooLarge,  // a length over the limit; the connection ends
  Truncated,      // the stream ended, or stalled, inside a frame
  Closed,         // the connection is gone (end of stream, reset, invalidated)
  TimedOut,       // a connect or a call passed its time limit
  PeerRefused,    // the other end runs under a uid this side does not accept
  InvalidInput,   // the caller's own values cannot be sent
  System,         // a system call failed
};

std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string text;

  static Error from_errno(std::string_view what, int err);
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace zyvra::ipc
