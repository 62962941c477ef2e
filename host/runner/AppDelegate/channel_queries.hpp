#pragma once

#include <Utils/device.hpp>
#include <Utils/diagnostic_reporter.hpp>
#include <Utils/path_util.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "AppDelegate/system_proxy.hpp"

namespace zyvra::runner {

// What the channel's handlers read of the machine; this machine's unless a test says otherwise.
struct ChannelQueries {
  std::function<std::string()> deviceID = [] { return Device::getUUID(); };
  std::function<std::string()> deviceName = [] { return Device::deviceName(); };
  std::function<std::string()> deviceOs = [] { return Device::deviceOs(); };
  // The configuration folder, made when missing; none when it cannot be.
  std::function<std::optional<std::filesystem::path>()> configDir = [] {
    return PathUtil::zyvraConfigPath();
  };
  // Returns once the reports are in place (or the collection gave up). Never on the main queue.
  std::function<void()> prepareDiagnosticReports = [] { DiagnosticReporter::prepareReports(); };
  ProxySources proxy;
};

}  // namespace zyvra::runner
