#pragma once

// A host stand-in for the device calls: a fixed system version and identifier, or a failure.

#include <stdexcept>
#include <string>

#include "platform/platform_native_utils.hpp"

namespace appcore::testing {

class FakeNative : public platform::MacOsNativeUtils {
 public:
  std::string version = "12";
  std::string deviceId = "host-device-id";
  bool failDeviceId = false;
  int deviceIdCalls = 0;

  QCoro::Task<std::optional<std::string>> getSystemVersion() override { co_return version; }
  QCoro::Task<std::string> getDeviceID() override {
    ++deviceIdCalls;
    if (failDeviceId) throw std::runtime_error("getDeviceID: no handler");
    co_return deviceId;
  }
};

}  // namespace appcore::testing
