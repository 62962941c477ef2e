/*
 * Supplies the device's system version, identifier and name, asking the platform only when no
 * earlier answer is at hand. Version and name are kept in memory for the process, while the
 * identifier is kept in a file and so outlasts a restart. An empty stored value counts as absent
 * in all three.
 */
#include "platform/device_utils.hpp"

#include "config/path_constant.hpp"
#include "platform/platform_native_utils.hpp"
#include "tools/file_utils.hpp"
#include "zyvra/device_os.hpp"

namespace appcore::platform {
namespace {
std::string& systemVersion() {
  static std::string cached;
  return cached;
}
std::string& deviceName() {
  static std::string cached;
  return cached;
}
}  // namespace

QCoro::Task<std::string> DeviceUtils::getDeviceOs() {
  if (systemVersion().empty()) {
    // A failure raises before the cache is filled, so the next call asks again.
    auto call = PlatformNativeUtils::getSystemVersion();
    std::string version = co_await std::move(call);
    systemVersion() = std::move(version);
  }
  // The prefix is added on return and is not part of the cache, so repeated calls do not stack it.
  co_return std::string(zyvra::kDeviceOsPrefix) + systemVersion();
}

QCoro::Task<std::string> DeviceUtils::getDeviceId() {
  const std::string path = config::PathConstant::kestromIDFilePath();
  std::string stored = tools::FileUtils::readFile(path);
  if (!stored.empty()) co_return stored;
  auto call = PlatformNativeUtils::getDeviceID();
  std::string answer = co_await std::move(call);
  // Reached only after the platform has answered; if the call throws, the file is left as it was.
  tools::FileUtils::writeFile(answer, path);
  co_return answer;
}

QCoro::Task<std::string> DeviceUtils::getDeviceName() {
  if (deviceName().empty()) {
    auto call = PlatformNativeUtils::getDeviceName();
    std::string name = co_await std::move(call);
    deviceName() = std::move(name);
  }
  std::string cached = deviceName();  // a copy: co_return would move from the cache
  co_return cached;
}

// Clears the two in-memory values only; the identifier file stays.
void DeviceUtils::resetCaches() {
  systemVersion().clear();
  deviceName().clear();
}

}  // namespace appcore::platform
