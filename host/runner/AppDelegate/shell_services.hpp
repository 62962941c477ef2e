#pragma once

#include <Dispatch/queue.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// What the application delegate stands on besides the host packages: small interfaces whose
// desktop backends come with the window and the tray, and whose fakes drive the tests.
namespace zyvra::runner {

// The status-bar item with its menu.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual void addMenuItem(std::string title, std::string keyEquivalent,
                           std::function<void()> action) = 0;
  // The look of a running tunnel; from any thread, applied on the main thread.
  virtual void setEnable(bool enabled) = 0;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void bringToFront() = 0;
};

class UpdaterController {
 public:
  virtual ~UpdaterController() = default;
  virtual void checkForUpdates() = 0;
};

// Whether the machine has a usable network at all (the path monitor is satisfied).
class ReachabilityMonitor {
 public:
  enum class Status { unknown, notReachable, reachable };
  virtual ~ReachabilityMonitor() = default;
  // Reports every new status on `queue`; false when it could not start.
  virtual bool startListening(std::shared_ptr<dispatch::Queue> queue,
                              std::function<void(Status)> handler) = 0;
};

// The session's sleep, wake and power-off announcements.
class WorkspaceNotifications {
 public:
  enum class Event { willSleep, didWake, willPowerOff };
  virtual ~WorkspaceNotifications() = default;
  // `handler` runs on the main queue for every announcement of `event`, for good.
  virtual void addObserver(Event event, std::function<void()> handler) = 0;
};

// GET of a path at the back end's API origin, answered as text.
class PublicIpRequester {
 public:
  virtual ~PublicIpRequester() = default;
  virtual void get(std::string path, std::chrono::milliseconds timeout,
                   std::function<void(std::expected<std::string, std::string>)> done) = 0;
};

enum class ConnectivityMethod {
  appleCaptive,
  appleLibrary,
  googleGstatic,
  cloudflare,
  vivoWifi,
  miuiConnect
};

// True as soon as one probe gets through, false when all fail.
class ConnectivityChecker {
 public:
  virtual ~ConnectivityChecker() = default;
  virtual bool checkConnectivity(const std::vector<ConnectivityMethod>& methods) = 0;
};

// The current network interface as the shell reads it.
struct WatchedInterface {
  std::string bsdName;
  std::optional<std::string> iPv4Address;
};

// Follows the primary interface: delivers each change (after its debounce) on the queue it was
// made with.
class NetworkChangeSource {
 public:
  using ChangeHandler = std::function<void(const std::optional<WatchedInterface>&)>;
  virtual ~NetworkChangeSource() = default;
  virtual void start(ChangeHandler change) = 0;
  virtual std::optional<WatchedInterface> currentInterface() const = 0;
  // The current interface in its keyed form (bsdName, type, timestamp and what is present).
  virtual std::optional<nlohmann::ordered_json> currentDescriptionMap() const = 0;
  // The BSD names of the path's available interfaces; empty while the path is unsatisfied.
  virtual std::vector<std::string> availableInterfaceNames() const = 0;
};

struct NetworkChangeSourceOptions {
  std::shared_ptr<dispatch::Queue> queue;
  std::chrono::milliseconds debouncerDelay{2000};
  bool ignoreFirstUpdate = false;
};

// Names for the interface line of the log.
struct NetworkNames {
  // The joined Wi-Fi network, legacy lookups allowed.
  std::function<std::optional<std::string>()> currentWifiSSID = [] { return std::nullopt; };
  std::function<std::optional<std::string>(const std::string& bsdName)> displayName =
      [](const std::string&) { return std::nullopt; };
};

}  // namespace zyvra::runner
