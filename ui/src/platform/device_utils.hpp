#pragma once

// What identifies the device for the back end and the analytics. The OS text and the name are
// asked of the host once per process after a success; the identifier lives in "deviceID.txt".

#include <QCoroTask>
#include <string>

namespace appcore::platform {

struct DeviceUtils {
  // "Linux_" and the system version.
  static QCoro::Task<std::string> getDeviceOs();
  // The text of "deviceID.txt" as it stands; when it is missing or empty, the host's answer,
  // which is written there.
  static QCoro::Task<std::string> getDeviceId();
  static QCoro::Task<std::string> getDeviceName();
  // Forgets the cached texts (tests start each case afresh).
  static void resetCaches();
};

}  // namespace appcore::platform
