/*
 * Turns the library's error values into readable text. Failure::description() visits the cause it
 * holds: the structured causes render themselves through their own description(), while the plain
 * enum goes through errorDescription. The functions only format what the value already carries, so
 * the detail in a message depends on what the failing step stored.
 */
#include "TarvonicConfig/config_error.hpp"

#include <fmt/format.h>

namespace zyvra::tarvonic_config {

std::string_view errorDescription(TarvonicConfigError error) {
  switch (error) {
    case TarvonicConfigError::configPathBuildFailed:
      return "config path build failed";
    case TarvonicConfigError::configNotExist:
      return "config not exist";
    case TarvonicConfigError::cryptoKeyInvalid:
      return "crypto key invalid";
    case TarvonicConfigError::cryptoIVInvalid:
      return "crypto iv invalid";
    case TarvonicConfigError::cryptoFailed:
      return "crypto failed";
    case TarvonicConfigError::jsonParseFailed:
      return "json parse failed";
  }
  // Reached only by a value that matches none of the cases, since each case returns.
  return "config error";
}

std::string FileError::description() const {
  return fmt::format("cannot {} {}: {}", operation, path, reason);
}

std::string CipherError::description() const { return "AES-CBC failed: " + reason; }

std::string TomlSyntaxError::description() const {
  return fmt::format("{} (from line {}, column {} to line {}, column {})", reason, begin.line,
                     begin.column, end.line, end.column);
}

std::string DecodingError::description() const {
  // A stored reason wins: kind, expected and found reach the message only while reason is empty.
  if (!reason.empty()) return fmt::format("invalid value for key \"{}\": {}", codingPath, reason);
  switch (kind) {
    case Kind::keyNotFound:
      return fmt::format("key \"{}\": no value of type {} (found {})", codingPath, expected, found);
    case Kind::typeMismatch:
      return fmt::format("type mismatch for key \"{}\": expected {}, found {}", codingPath,
                         expected, found);
    case Kind::dataCorrupted:
      return fmt::format("invalid value for key \"{}\": expected {}, found {}", codingPath,
                         expected, found);
  }
  return {};
}

std::string EncodingError::description() const {
  return fmt::format("cannot encode key \"{}\": {}", codingPath, reason);
}

std::string Failure::description() const {
  return std::visit(
      [](const auto& cause) -> std::string {
        // An enum cannot have a description() member, so this must be if constexpr: a plain if
        // would also compile the else branch for the enum and fail.
        if constexpr (std::is_same_v<std::decay_t<decltype(cause)>, TarvonicConfigError>) {
          return std::string(errorDescription(cause));
        } else {
          return cause.description();
        }
      },
      cause_);
}

}  // namespace zyvra::tarvonic_config
