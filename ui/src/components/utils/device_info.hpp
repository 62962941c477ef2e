#pragma once

// The device texts of the client version that the back end and the analytics receive. They
// complete platform::DeviceUtils (identifier, name, system text).

#include <QCoroTask>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace appcore::utils {

struct DeviceUtils {
  // The machine's maker as the firmware names it; "Linux" when it names none.
  static QCoro::Task<std::string> getDeviceBrand();
  static QCoro::Task<std::string> getDevicePlatformVersion();
  // "<brand>_Linux_<system version>/<app name>_<version name>", asked once per process.
  static QCoro::Task<std::string> getClientVersion();

  // The settings behind them (tests, and the start-up's environment).
  static void setBrandFile(std::filesystem::path file);
  static void setAppName(std::string name);
  static void resetCaches();
};

struct NetworkUtils {
  // Logs the interface names; true when one of them contains one of the words.
  static QCoro::Task<bool> isVpnActive(std::vector<std::string> words);
  // This desktop has no SIM card: always none.
  static QCoro::Task<std::optional<std::string>> getSimCountryCode();
};

}  // namespace appcore::utils
