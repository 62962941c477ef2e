#pragma once

#include <NetworkChangeNotifier/network_change_notifier.hpp>
#include <NetworkKit/path_monitor.hpp>
#include <memory>

#include "AppDelegate/shell_services.hpp"

// The shell's network services on this machine's network watching.
namespace zyvra::runner {

// The package notifier behind the shell's interface.
class NotifierNetworkChangeSource final : public NetworkChangeSource {
 public:
  explicit NotifierNetworkChangeSource(
      std::shared_ptr<network_change_notifier::NetworkChangeNotifier> notifier);

  void start(ChangeHandler change) override;
  std::optional<WatchedInterface> currentInterface() const override;
  std::optional<nlohmann::ordered_json> currentDescriptionMap() const override;
  std::vector<std::string> availableInterfaceNames() const override;

  const std::shared_ptr<network_change_notifier::NetworkChangeNotifier>& notifier() const {
    return notifier_;
  }

 private:
  const std::shared_ptr<network_change_notifier::NetworkChangeNotifier> notifier_;
};

// Makes the notifier with the options' queue and debounce, watching with `dependencies` (this
// machine's path monitor and lookups when left empty).
std::shared_ptr<NetworkChangeSource> makeNetworkChangeNotifier(
    NetworkChangeSourceOptions options,
    network_change_notifier::NotifierDependencies dependencies = {});

// Reachable while the path is satisfied: the machine has a usable link.
class PathReachabilityMonitor final : public ReachabilityMonitor {
 public:
  // None: this machine's path monitor.
  explicit PathReachabilityMonitor(std::shared_ptr<network_kit::PathMonitor> monitor = nullptr);
  ~PathReachabilityMonitor() override;

  bool startListening(std::shared_ptr<dispatch::Queue> queue,
                      std::function<void(Status)> handler) override;

 private:
  const std::shared_ptr<network_kit::PathMonitor> monitor_;
};

// The Wi-Fi name and display names of this machine's links.
NetworkNames systemNetworkNames();

WatchedInterface watchedInterface(const network_change_notifier::NetworkInterface& interface);

}  // namespace zyvra::runner
