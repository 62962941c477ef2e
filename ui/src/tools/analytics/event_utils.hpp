#pragma once

// Usage events: a base of parameters that names the time, the user and the device, then the
// event's own, handed to FirebaseUtils. Callers do not wait; a failure while building the
// parameters (a failed host call for the device identifier) drops that event alone.

#include <QCoroTask>
#include <chrono>
#include <functional>
#include <string>

#include "tools/analytics/firebase_utils.hpp"

namespace appcore::tools::analytics {

struct EventUtils {
  // "timestamp", "email" ("unknown" before sign-in), "deviceCode", "deviceOs", in that order;
  // waits for the device identifier, then the device OS.
  static QCoro::Task<EventParameters> baseMap();

  static QCoro::Task<void> setAppLaunchEvent();
  static QCoro::Task<void> setNetworkErrorEvent(std::string url, std::string parameters,
                                                std::string response);
  static QCoro::Task<void> setSignUpEvent();
  static QCoro::Task<void> setSignInEvent();
  static QCoro::Task<void> setSignOutEvent();
  static QCoro::Task<void> setStartAccelerateEvent();
  static QCoro::Task<void> setStopAccelerateEvent();
  static QCoro::Task<void> setDeviceInfoEvent(std::string ip, std::string countryCode);

  // UTC "2024-05-06 07:08:09.123Z", with three more digits when the microseconds are not zero.
  static std::string formatTimestamp(std::chrono::system_clock::time_point time);

  // The client version text of "device_info"; the device's own layer installs the real one.
  using ClientVersionSource = std::function<QCoro::Task<std::string>()>;
  static void setClientVersionSource(ClientVersionSource source);
  // Where the connectivity names are read (tests point it at a tree of their own).
  static void setSysClassNet(std::string folder);
};

}  // namespace appcore::tools::analytics
