/*
 * Adapts the notifier and path monitor packages to the small interfaces the shell uses. Package
 * interfaces are cut down to a name and an IPv4 address on their way to the change handler, and
 * path states are cut down to reachable or not. Both adapters only forward: the queue and the
 * debounce are handed to the packages, which do the waiting and the delivery.
 */
#include "AppDelegate/network_watch.hpp"

#include <NetworkChangeNotifier/extensions.hpp>
#include <RepeatTimer/interval.hpp>

namespace zyvra::runner {

using network_change_notifier::NetworkChangeNotifier;
using network_change_notifier::NetworkInterface;

// An interface without an address is still reported, with iPv4Address left empty; only a missing
// interface becomes nullopt, and the callers handle that case.
WatchedInterface watchedInterface(const NetworkInterface& interface) {
  WatchedInterface watched{interface.bsdName, std::nullopt};
  if (interface.address) watched.iPv4Address = interface.address->iPv4Address;
  return watched;
}

NotifierNetworkChangeSource::NotifierNetworkChangeSource(
    std::shared_ptr<NetworkChangeNotifier> notifier)
    : notifier_(std::move(notifier)) {}

void NotifierNetworkChangeSource::start(ChangeHandler change) {
  notifier_->start([change = std::move(change)](const std::optional<NetworkInterface>& interface) {
    // Calling an empty std::function throws, so a start without a handler is tolerated by dropping
    // the update. The lambda holds only the handler, not this object.
    if (!change) return;
    if (!interface) {
      change(std::nullopt);
      return;
    }
    change(watchedInterface(*interface));
  });
}

std::optional<WatchedInterface> NotifierNetworkChangeSource::currentInterface() const {
  auto interface = notifier_->currentInterface();
  if (!interface) return std::nullopt;
  return watchedInterface(*interface);
}

std::optional<nlohmann::ordered_json> NotifierNetworkChangeSource::currentDescriptionMap() const {
  auto interface = notifier_->currentInterface();
  if (!interface) return std::nullopt;
  return interface->descriptionMap();
}

std::vector<std::string> NotifierNetworkChangeSource::availableInterfaceNames() const {
  return network_change_notifier::bsdNames(notifier_->availableInterfaces());
}

// Translates the shell's options into the package's strategy; the default delay of 2000 ms becomes
// an interval of 2000 milliseconds.
std::shared_ptr<NetworkChangeSource> makeNetworkChangeNotifier(
    NetworkChangeSourceOptions options,
    network_change_notifier::NotifierDependencies dependencies) {
  network_change_notifier::UpdateStrategy strategy;
  strategy.debouncerDelay = repeat_timer::Interval::milliseconds(options.debouncerDelay.count());
  strategy.interfaceExpiration = std::nullopt;
  strategy.ignoreFirstUpdate = options.ignoreFirstUpdate;
  auto notifier = NetworkChangeNotifier::make(options.queue, strategy, std::move(dependencies));
  return std::make_shared<NotifierNetworkChangeSource>(std::move(notifier));
}

// A null argument is replaced here, so the other methods use monitor_ without a check.
PathReachabilityMonitor::PathReachabilityMonitor(std::shared_ptr<network_kit::PathMonitor> monitor)
    : monitor_(monitor ? std::move(monitor) : network_kit::makeSystemPathMonitor()) {}

// Ends the updates even when someone else still holds the monitor, so a monitor passed in is given
// up to this object.
PathReachabilityMonitor::~PathReachabilityMonitor() { monitor_->cancel(); }

bool PathReachabilityMonitor::startListening(std::shared_ptr<dispatch::Queue> queue,
                                             std::function<void(Status)> handler) {
  // Refused before anything is changed, so a false return leaves an earlier handler in place.
  if (!queue || !handler || monitor_->isCancelled()) return false;
  // The handler is set before the start, so the first path update already finds it. Everything
  // except satisfied is reported as notReachable, and unknown is not reported from here.
  monitor_->setPathUpdateHandler([handler = std::move(handler)](const network_kit::NWPath& path) {
    handler(path.status == network_kit::NWPath::Status::satisfied ? Status::reachable
                                                                  : Status::notReachable);
  });
  monitor_->start(std::move(queue));
  return true;
}

// The lookups run at each call, so a log line shows the names of that moment and not those at
// launch.
NetworkNames systemNetworkNames() {
  NetworkNames names;
  names.currentWifiSSID = [] { return NetworkInterface::currentWifiSSID(); };
  names.displayName = [](const std::string& bsdName) {
    return NetworkInterface::displayNameWith(bsdName);
  };
  return names;
}

}  // namespace zyvra::runner
