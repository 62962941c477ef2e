/*
 * Builds failure values and turns them into text. System error numbers and codes are mapped to a
 * kind and keep the system's message, while wrapping puts a new text above an existing error,
 * which becomes a shared, immutable cause. Printing walks that chain from the outermost text
 * inwards.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

namespace tarvonic {

// Without a default label the compiler can warn about a kind added to the enum but not here; the
// return after the switch covers values outside the enum.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other:
      return "other";
    case ErrorKind::InvalidInput:
      return "invalid input";
    case ErrorKind::InvalidData:
      return "invalid data";
    case ErrorKind::TimedOut:
      return "timed out";
    case ErrorKind::WriteZero:
      return "write zero";
    case ErrorKind::NotFound:
      return "not found";
    case ErrorKind::PermissionDenied:
      return "permission denied";
    case ErrorKind::ConnectionRefused:
      return "connection refused";
    case ErrorKind::ConnectionReset:
      return "connection reset";
    case ErrorKind::ConnectionAborted:
      return "connection aborted";
    case ErrorKind::NotConnected:
      return "not connected";
    case ErrorKind::AddrInUse:
      return "address in use";
    case ErrorKind::AddrNotAvailable:
      return "address not available";
    case ErrorKind::BrokenPipe:
      return "broken pipe";
    case ErrorKind::AlreadyExists:
      return "entity already exists";
    case ErrorKind::WouldBlock:
      return "operation would block";
    case ErrorKind::Interrupted:
      return "operation interrupted";
    case ErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case ErrorKind::Unsupported:
      return "unsupported";
    case ErrorKind::NameResolution:
      return "name resolution failed";
  }
  return "other";
}

// Numbers not listed become Other. InvalidData, WriteZero, UnexpectedEof and NameResolution have
// no number here, so code that wants them must name them itself.
ErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case ECONNRESET:
      return ErrorKind::ConnectionReset;
    case ECONNABORTED:
      return ErrorKind::ConnectionAborted;
    case ENOTCONN:
      return ErrorKind::NotConnected;
    case EADDRINUSE:
      return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return ErrorKind::AddrNotAvailable;
    case EPIPE:
      return ErrorKind::BrokenPipe;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EAGAIN:
      return ErrorKind::WouldBlock;
    case EINTR:
      return ErrorKind::Interrupted;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::Unsupported;
    default:
      return ErrorKind::Other;
  }
}

Error::Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

// The cause moves into shared const storage, so copying an error later shares its chain instead of
// duplicating it.
Error::Error(ErrorKind kind, std::string text, Error cause)
    : kind_(kind),
      text_(std::move(text)),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::from_errno(int err) { return Error(kind_from_errno(err), std::strerror(err)); }

Error Error::from_code(const std::error_code& ec) {
  // In these two categories the value is read as an errno; a number from another category could
  // match one by chance, so that error keeps its message but gets kind Other.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return Error(kind_from_errno(ec.value()), ec.message());
  }
  return Error(ErrorKind::Other, ec.message());
}

Error Error::context(std::string text) const { return Error(kind_, std::move(text), *this); }

// Texts are compared with the last one written, so only neighbouring repeats collapse: "open",
// "open", "denied" gives "open: denied", while "a", "b", "a" keeps all three.
std::string Error::chain_text(std::string_view separator) const {
  std::string out = text_;
  const std::string* last = &text_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    // A wrapper that carries its cause under the cause's own text says it once.
    if (c->text() == *last) continue;
    out += separator;
    out += c->text();
    last = &c->text();
  }
  return out;
}

}  // namespace tarvonic
