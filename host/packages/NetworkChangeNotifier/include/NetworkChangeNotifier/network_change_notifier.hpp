#pragma once

#include <Dispatch/queue.hpp>
#include <NetworkKit/path_monitor.hpp>
#include <RepeatTimer/debouncer.hpp>
#include <RepeatTimer/interval.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NetworkChangeNotifier/network_interface.hpp"

namespace zyvra::network_change_notifier {

inline constexpr std::string_view version = "0.3.3";
inline constexpr const char* kPathMonitorQueueLabel = "com.networkChangeNotifier.pathMonitor";

class NetworkChangeNotifierDelegate {
 public:
  virtual ~NetworkChangeNotifierDelegate() = default;
  // True when the client is to be told of this change.
  virtual bool shouldNotify(const std::optional<NetworkInterface>& newInterface,
                            const std::optional<NetworkInterface>& currentInterface) = 0;
};

struct UpdateStrategy {
  // Deliveries wait this long after the last update of a burst; none: each is examined.
  std::optional<repeat_timer::Interval> debouncerDelay;
  // Seconds after which an unchanged interface counts as changed.
  std::optional<double> interfaceExpiration;
  // The first delivery examined is swallowed.
  bool ignoreFirstUpdate = false;

  static UpdateStrategy defaultStrategy() { return {}; }
};

// What the notifier watches with; the defaults are this machine's.
struct NotifierDependencies {
  std::shared_ptr<network_kit::PathMonitor> monitor;
  NetworkInterface::Lookups lookups = NetworkInterface::Lookups::system();
};

// Watches the network path from creation until it goes, turns each path into a
// NetworkInterface and tells its client of the changes that matter, on the client's queue.
// Its fields sit under one mutex, never held while it calls out.
class NetworkChangeNotifier : public std::enable_shared_from_this<NetworkChangeNotifier> {
 public:
  using NetworkInterface = network_change_notifier::NetworkInterface;
  using ChangeHandler = std::function<void(const std::optional<NetworkInterface>&)>;

  using UpdateStrategy = network_change_notifier::UpdateStrategy;
  using Dependencies = NotifierDependencies;

  // Made and watching at once; the first path only sets the current interface. Without a queue
  // it throws std::invalid_argument.
  static std::shared_ptr<NetworkChangeNotifier> make(std::shared_ptr<dispatch::Queue> queue,
                                                     UpdateStrategy strategy = {},
                                                     Dependencies dependencies = {});
  static std::shared_ptr<NetworkChangeNotifier> make(
      std::shared_ptr<dispatch::Queue> queue, std::optional<repeat_timer::Interval> debouncerDelay,
      std::optional<double> interfaceExpiration, bool ignoreFirstUpdate,
      Dependencies dependencies = {});

  // Stops watching; blocks already handed to the client's queue still run.
  ~NetworkChangeNotifier();
  NetworkChangeNotifier(const NetworkChangeNotifier&) = delete;
  NetworkChangeNotifier& operator=(const NetworkChangeNotifier&) = delete;

  // Replaces the callback; nothing is called at once.
  void start(ChangeHandler change);
  // Removes the callback; the current interface goes on following the network.
  void stop();

  std::optional<NetworkInterface> currentInterface() const;
  void setCurrentInterface(std::optional<NetworkInterface> interface);
  std::optional<std::string> currentBSDName() const;

  network_kit::NWPath currentPath() const;
  // Empty while the path is unsatisfied.
  std::vector<network_kit::NWInterface> availableInterfaces() const;
  // Of those, the ones whose type the path uses.
  std::vector<network_kit::NWInterface> usesInterfaces() const;

  std::shared_ptr<NetworkChangeNotifierDelegate> delegate() const;
  // Held weakly.
  void setDelegate(const std::shared_ptr<NetworkChangeNotifierDelegate>& delegate);

 private:
  NetworkChangeNotifier(std::shared_ptr<dispatch::Queue> queue, UpdateStrategy strategy,
                        Dependencies dependencies);

  void startMonitoring();
  void pathUpdated(const network_kit::NWPath& path);
  void deliver();
  bool changeTest(const std::optional<NetworkInterface>& newInterface,
                  const std::optional<NetworkInterface>& current);

  const std::shared_ptr<dispatch::Queue> handlerQueue_;
  const UpdateStrategy updateStrategy_;
  const std::shared_ptr<network_kit::PathMonitor> pathMonitor_;
  const NetworkInterface::Lookups lookups_;
  const std::shared_ptr<dispatch::Queue> pathMonitorQueue_;

  mutable std::mutex mutex_;
  std::weak_ptr<NetworkChangeNotifierDelegate> delegate_;
  std::optional<NetworkInterface> currentInterface_;
  std::optional<NetworkInterface> tempInterface_;
  ChangeHandler networkChangeHandler_;
  std::shared_ptr<repeat_timer::Debouncer> debouncer_;
  bool didIgnoreFirstUpdate_ = false;
};

}  // namespace zyvra::network_change_notifier
