#pragma once

// The daemon's one road to the tunnel core linked into it: texts become C strings for the
// core's entry points, and the core's status becomes an error with a user-facing text. No state
// is kept here; which instance runs is the core's business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zyvra/ipc/message.hpp"

namespace zyvra::daemon {

class Tarvonic {
 public:
  Tarvonic() = delete;

  static constexpr std::string_view kitVersion = "0.5.11";

  // The core's start failures; the number is the code the application receives.
  enum class Error {
    runtimeFailure = 0,
    serverAborted = 1,
    osError = 2,
    ioError = 3,
    loadConfigFailed = 4,
    undefined = 5,
  };

  // Blocks the calling thread while the instance runs; the core's status once it has ended or
  // failed to start. `set` is the key of an encrypted file, empty for a plain one. A text
  // holding a NUL reaches the core cut there.
  static std::int32_t startup(std::uint16_t id, const std::string& home_dir,
                              const std::string& config_path, const std::string& set);
  // True when the signal reached a running instance of that id.
  static bool shutdown(std::uint16_t id);
  static bool reload(std::uint16_t id);
  static std::string version();
};

// The error's domain as the application sees it: the error type's qualified name.
inline constexpr std::string_view kTarvonicErrorDomain = "TarvonicKit.Tarvonic.Error";

// No error for a status of 0 or less; otherwise the case of the status.
std::optional<Tarvonic::Error> mapCoreStatus(std::int32_t status);

std::string_view description(Tarvonic::Error error);

// The error as a reply carries it: the domain, the case number and the description.
ipc::ErrorValue error_value(Tarvonic::Error error);

}  // namespace zyvra::daemon
