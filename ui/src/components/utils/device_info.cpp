/*
 * Builds the brand and client version strings and matches network interface names against given
 * words. The brand and the client version are worked out once and kept in shared settings. The
 * client version is assembled from the brand, the system version and the app name, so once built
 * it keeps its old parts until resetCaches.
 */
#include "components/utils/device_info.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "components/utils/utils.hpp"
#include "global/logger_manager.hpp"
#include "platform/platform_native_utils.hpp"

namespace appcore::utils {
namespace {
struct Settings {
  std::filesystem::path brandFile = "/sys/class/dmi/id/sys_vendor";
  std::string appName = "Zyvra";
  std::string brand;
  std::string clientVersion;
};
Settings& settings() {
  static Settings held;
  return held;
}

std::string readBrand(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  // A missing file leaves the line empty, as does a first line of blanks, and both give the
  // fallback.
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
    line.pop_back();
  }
  return line.empty() ? std::string("Linux") : line;
}

void writeLog(const std::string& text) {
  // A log that is not open must not fail the caller, so its logic_error ends here; other
  // exceptions pass on.
  try {
    global::LoggerManager::instance().writeOperationLog(text);
  } catch (const std::logic_error&) {
    std::clog << "operation log not open: " << text << "\n";
  }
}
}  // namespace

QCoro::Task<std::string> DeviceUtils::getDeviceBrand() {
  if (settings().brand.empty()) settings().brand = readBrand(settings().brandFile);
  std::string brand = settings().brand;
  co_return brand;
}

QCoro::Task<std::string> DeviceUtils::getDevicePlatformVersion() {
  return platform::PlatformNativeUtils::getSystemVersion();
}

QCoro::Task<std::string> DeviceUtils::getClientVersion() {
  if (settings().clientVersion.empty()) {
    auto brandCall = getDeviceBrand();
    const std::string brand = co_await std::move(brandCall);
    auto versionCall = getDevicePlatformVersion();
    const std::string system = co_await std::move(versionCall);
    // Brand Abc, system 6.1, app name App and version 1.2 give Abc_Linux_6.1/App_1.2.
    settings().clientVersion =
        brand + "_Linux_" + system + "/" + settings().appName + "_" + Utils::getAppVersionName();
  }
  std::string cached = settings().clientVersion;
  co_return cached;
}

void DeviceUtils::setBrandFile(std::filesystem::path file) {
  settings().brandFile = std::move(file);
  settings().brand.clear();
}

void DeviceUtils::setAppName(std::string name) { settings().appName = std::move(name); }

void DeviceUtils::resetCaches() {
  settings().brand.clear();
  settings().clientVersion.clear();
}

// The words are taken by value because they are read after the wait, when a caller's temporary may
// be gone.
QCoro::Task<bool> NetworkUtils::isVpnActive(std::vector<std::string> words) {
  auto call = platform::PlatformNativeUtils::getNetworkInterfaceList();
  const std::vector<std::string> names = co_await std::move(call);
  writeLog(fmt::format("isVpnActive interfaces [{}]", fmt::join(names, ", ")));
  for (const auto& name : names) {
    for (const auto& word : words) {
      // A case-sensitive match anywhere in the name: tun matches tun0 and mytun1, and an empty
      // word matches every name. With no words the answer is false.
      if (name.find(word) != std::string::npos) co_return true;
    }
  }
  co_return false;
}

QCoro::Task<std::optional<std::string>> NetworkUtils::getSimCountryCode() {
  co_return std::nullopt;
}

}  // namespace appcore::utils
