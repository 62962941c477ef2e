#pragma once

// The platform functions the rest of the UI library calls: PlatformNativeUtils is the facade,
// MacOsNativeUtils (the name kept) the one implementation, over the channel.

#include <MethodChannel/value.hpp>
#include <QCoroTask>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace appcore::platform {

class MacOsNativeUtils {
 public:
  virtual ~MacOsNativeUtils() = default;
  virtual QCoro::Task<std::optional<std::string>> getSystemVersion();
  virtual QCoro::Task<std::string> getDeviceID();
  virtual QCoro::Task<std::optional<std::string>> getDeviceName();
  virtual QCoro::Task<std::string> getConfigDirPath();
  virtual void uiChannelOnReady();
  virtual QCoro::Task<zyvra::method_channel::Value> startConnect(zyvra::method_channel::Map config);
  virtual QCoro::Task<zyvra::method_channel::Value> updateConnect(
      zyvra::method_channel::Map config);
  virtual QCoro::Task<zyvra::method_channel::Value> closeConnect();
  virtual QCoro::Task<std::vector<std::string>> getNetworkInterfaceList();
  virtual QCoro::Task<zyvra::method_channel::Value> prepareDiagnosticReports();
  // Nothing to do on this desktop.
  virtual void backDeskTop() {}
};

struct PlatformNativeUtils {
  // Stores the implementation; the channel one when none is given.
  static void init(std::shared_ptr<MacOsNativeUtils> implementation = nullptr);
  static MacOsNativeUtils& platformNativeFunction();

  // "unknown" when the implementation gives none.
  static QCoro::Task<std::string> getSystemVersion();
  static QCoro::Task<std::string> getDeviceID();
  // "unknown" when the implementation gives none.
  static QCoro::Task<std::string> getDeviceName();
  static QCoro::Task<std::string> getConfigDirPath();
};

}  // namespace appcore::platform
