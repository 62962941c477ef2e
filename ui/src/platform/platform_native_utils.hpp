#pragma once

// The platform functions the rest of the UI library calls: PlatformNativeUtils is the facade,
// MacOsNativeUtils (the name kept) the one implementation, over the channel.

#include <MethodChannel/value.hpp>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appcore::platform {

class MacOsNativeUtils {
 public:
  virtual ~MacOsNativeUtils() = default;
  virtual QCoro::Task<std::optional<std::string>> getSystemVersion();
  virtual QCoro::Task<std::string> getDeviceID();
  virtual QCoro::Task<std::optional<std::string>> getDeviceName();
  virtual QCoro::Task<std::string> getConfigDirPath();
  // Not awaited.
  virtual void uiChannelOnReady();
  // Sends {"config", "aesKey", "aesOffset"}: the core's configuration text with the build key
  // and the connect IV. The host's Boolean reply.
  virtual QCoro::Task<bool> startConnect(std::string config);
  virtual QCoro::Task<bool> updateConnect(std::string config);
  virtual QCoro::Task<bool> closeConnect();
  virtual QCoro::Task<std::vector<std::string>> getNetworkInterfaceList();
  // The reply is ignored.
  virtual QCoro::Task<void> prepareDiagnosticReports();
  // Nothing to do on this desktop.
  virtual void backDeskTop() {}
};

struct PlatformNativeUtils {
  // Stores the implementation; the channel one when none is given.
  static void init(std::shared_ptr<MacOsNativeUtils> implementation = nullptr);
  static MacOsNativeUtils& platformNativeFunction();
  // Where the facade writes its operation-log lines; the operation log installs it.
  static void setOperationLog(std::function<void(std::string_view)> write);

  // "unknown" when the implementation gives none.
  static QCoro::Task<std::string> getSystemVersion();
  static QCoro::Task<std::string> getDeviceID();
  // "unknown" when the implementation gives none.
  static QCoro::Task<std::string> getDeviceName();
  static QCoro::Task<std::string> getConfigDirPath();
  static void uiChannelOnReady() { platformNativeFunction().uiChannelOnReady(); }
  static QCoro::Task<bool> startConnect(std::string config) {
    return platformNativeFunction().startConnect(std::move(config));
  }
  static QCoro::Task<bool> updateConnect(std::string config) {
    return platformNativeFunction().updateConnect(std::move(config));
  }
  // Writes "closeConnect" to the operation log before the call, also when the call then fails.
  static QCoro::Task<bool> closeConnect();
  static QCoro::Task<std::vector<std::string>> getNetworkInterfaceList() {
    return platformNativeFunction().getNetworkInterfaceList();
  }
  static QCoro::Task<void> prepareDiagnosticReports() {
    return platformNativeFunction().prepareDiagnosticReports();
  }
  static void backDeskTop() { platformNativeFunction().backDeskTop(); }
};

}  // namespace appcore::platform
