#include "tarvonic_kit.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include "tarvonic.h"

namespace zyvra::daemon {

namespace {

// The core's statuses follow the BSD exit codes from 69 (service unavailable) to 78
// (configuration error); those without a case of their own are undefined.
constexpr std::int32_t kFirstStatus = 69;
constexpr std::array<Tarvonic::Error, 10> kByStatus = {
    Tarvonic::Error::runtimeFailure,   // 69
    Tarvonic::Error::serverAborted,    // 70
    Tarvonic::Error::osError,          // 71
    Tarvonic::Error::undefined,        // 72
    Tarvonic::Error::undefined,        // 73
    Tarvonic::Error::ioError,          // 74
    Tarvonic::Error::undefined,        // 75
    Tarvonic::Error::undefined,        // 76
    Tarvonic::Error::undefined,        // 77
    Tarvonic::Error::loadConfigFailed  // 78
};

}  // namespace

std::int32_t Tarvonic::startup(std::uint16_t id, const std::string& home_dir,
                               const std::string& config_path, const std::string& set) {
  // The strings outlive the call; an empty key is an empty C string, never a null pointer.
  return tarvonic_startup(id, home_dir.c_str(), config_path.c_str(), set.c_str());
}

bool Tarvonic::shutdown(std::uint16_t id) { return tarvonic_shutdown(id) != 0; }

bool Tarvonic::reload(std::uint16_t id) { return tarvonic_reload(id) != 0; }

std::string Tarvonic::version() {
  // The core allocates the text with malloc and leaves it to the caller.
  std::unique_ptr<char, decltype(&std::free)> text(tarvonic_version(), &std::free);
  return text ? std::string(text.get()) : std::string();
}

std::optional<Tarvonic::Error> mapCoreStatus(std::int32_t status) {
  if (status <= 0) return std::nullopt;
  // Unsigned, so every status below 69 falls outside the table too.
  auto index = static_cast<std::uint32_t>(status) - static_cast<std::uint32_t>(kFirstStatus);
  if (index >= kByStatus.size()) return Tarvonic::Error::undefined;
  return kByStatus[index];
}

std::string_view description(Tarvonic::Error error) {
  switch (error) {
    case Tarvonic::Error::runtimeFailure:
      return "vpn core runtime failure";
    case Tarvonic::Error::serverAborted:
      return "vpn core server aborted";
    case Tarvonic::Error::osError:
      return "vpn core OS error";
    case Tarvonic::Error::ioError:
      return "vpn core I/O error";
    case Tarvonic::Error::loadConfigFailed:
      return "vpn core load config error";
    case Tarvonic::Error::undefined:
      return "undefined error";
  }
  return "undefined error";
}

ipc::ErrorValue error_value(Tarvonic::Error error) {
  return ipc::ErrorValue{std::string(kTarvonicErrorDomain), static_cast<std::int64_t>(error),
                         std::string(description(error))};
}

}  // namespace zyvra::daemon
