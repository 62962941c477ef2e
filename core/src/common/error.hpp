#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvonic {

// Kinds of failure; texts follow the I/O error kinds the rest of the system names in its messages.
enum class ErrorKind {
  Other,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  Interrupted,
  UnexpectedEof,
  Unsupported,
  // A host name gave no address: the resolver's failure, whatever its own cause.
  NameResolution,
};

std::string_view kind_name(ErrorKind kind);

// The core's one failure value: a kind, a text and an optional chain of causes.
class Error {
 public:
  Error(ErrorKind kind, std::string text);
  Error(ErrorKind kind, std::string text, Error cause);

  // From a system error number (errno) or an error code; the text is the system's own.
  static Error from_errno(int err);
  static Error from_code(const std::error_code& ec);

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // Next error in the chain, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // A new error with `text` on top and this one as its cause; the kind is kept.
  Error context(std::string text) const;

  // The text followed by the texts of every cause, joined with `separator`; a cause whose text
  // repeats the one before it is written once.
  std::string chain_text(std::string_view separator = ": ") const;

 private:
  ErrorKind kind_;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(kind, std::move(text)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

ErrorKind kind_from_errno(int err);

}  // namespace tarvonic
