/*
 * Gives error kinds their fixed texts and builds System errors from errno values, putting the
 * failed call before the system's own text.
 */
#include "zyvra/ipc/error.hpp"

#include <cstring>

namespace zyvra::ipc {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::BadFrame:
      return "bad frame";
    case ErrorKind::FrameTooLarge:
      return "frame too large";
    case ErrorKind::Truncated:
      return "truncated frame";
    case ErrorKind::Closed:
      return "connection closed";
    case ErrorKind::TimedOut:
      return "timed out";
    case ErrorKind::PeerRefused:
      return "peer refused";
    case ErrorKind::InvalidInput:
      return "invalid input";
    case ErrorKind::System:
      return "system error";
  }
  // Reached when the value matches no case, such as an integer cast to ErrorKind.
  return "unknown";
}

Error Error::from_errno(std::string_view what, int err) {
  return Error{ErrorKind::System, std::string(what) + ": " + std::strerror(err)};
}

}  // namespace zyvra::ipc
