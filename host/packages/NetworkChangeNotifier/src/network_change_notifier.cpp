/*
 * Carries network path updates to the client's handler. The monitor calls `pathUpdated`, which
 * builds an interface and stores it as pending; `deliver` then runs, directly or through the
 * debouncer, asks `changeTest` whether the change matters and posts the handler to the client's
 * queue. While no handler is set, an update goes straight into the current interface and is not
 * examined.
 */
#include "NetworkChangeNotifier/network_change_notifier.hpp"

#include <Dispatch/global_queue.hpp>
#include <Dispatch/serial_queue.hpp>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace zyvra::network_change_notifier {

std::shared_ptr<NetworkChangeNotifier> NetworkChangeNotifier::make(
    std::shared_ptr<dispatch::Queue> queue, UpdateStrategy strategy, Dependencies dependencies) {
  if (!queue) throw std::invalid_argument("NetworkChangeNotifier needs a queue for its callbacks.");
  // The constructor is private, so `std::make_shared` cannot reach it.
  std::shared_ptr<NetworkChangeNotifier> notifier(
      new NetworkChangeNotifier(std::move(queue), strategy, std::move(dependencies)));
  // Has to wait until the `shared_ptr` exists: inside the constructor `weak_from_this` would be
  // empty and no path would ever arrive.
  notifier->startMonitoring();
  return notifier;
}

std::shared_ptr<NetworkChangeNotifier> NetworkChangeNotifier::make(
    std::shared_ptr<dispatch::Queue> queue, std::optional<repeat_timer::Interval> debouncerDelay,
    std::optional<double> interfaceExpiration, bool ignoreFirstUpdate, Dependencies dependencies) {
  return make(std::move(queue),
              UpdateStrategy{debouncerDelay, interfaceExpiration, ignoreFirstUpdate},
              std::move(dependencies));
}

NetworkChangeNotifier::NetworkChangeNotifier(std::shared_ptr<dispatch::Queue> queue,
                                             UpdateStrategy strategy, Dependencies dependencies)
    : handlerQueue_(std::move(queue)),
      updateStrategy_(strategy),
      pathMonitor_(dependencies.monitor ? std::move(dependencies.monitor)
                                        : network_kit::makeSystemPathMonitor()),
      lookups_(std::move(dependencies.lookups)),
      pathMonitorQueue_(dispatch::SerialQueue::make(kPathMonitorQueueLabel)) {}

// Handler and debouncer are moved out under the lock but destroyed at the end of the body, after
// the monitor is cancelled and with the mutex free, since destroying what a handler captured may
// run client code.
NetworkChangeNotifier::~NetworkChangeNotifier() {
  ChangeHandler handler;
  std::shared_ptr<repeat_timer::Debouncer> debouncer;
  {
    std::lock_guard lock(mutex_);
    handler = std::move(networkChangeHandler_);
    debouncer = std::move(debouncer_);
  }
  pathMonitor_->cancel();
}

void NetworkChangeNotifier::startMonitoring() {
  // The notifier owns the monitor, so a strong reference in the monitor's handler would keep the
  // notifier alive for good.
  std::weak_ptr<NetworkChangeNotifier> weak = weak_from_this();
  pathMonitor_->setPathUpdateHandler([weak](const network_kit::NWPath& path) {
    if (auto self = weak.lock()) self->pathUpdated(path);
  });
  pathMonitor_->start(pathMonitorQueue_);
}

void NetworkChangeNotifier::pathUpdated(const network_kit::NWPath& path) {
  // The lookups block on system calls: they run before the lock is taken.
  auto built = NetworkInterface::fromPath(path, lookups_);
  std::shared_ptr<repeat_timer::Debouncer> debouncer;
  {
    std::lock_guard lock(mutex_);
    // Each update overwrites the pending interface, so a debounced delivery sees only the last of
    // a burst.
    tempInterface_ = built;
    // Returning here also means that such a path does not use up `ignoreFirstUpdate`.
    if (!networkChangeHandler_) {
      currentInterface_ = tempInterface_;
      return;
    }
    if (updateStrategy_.debouncerDelay) {
      // Made on the first update that has a handler, then reused so that a burst shares one timer.
      if (!debouncer_) {
        std::weak_ptr<NetworkChangeNotifier> weak = weak_from_this();
        debouncer_ =
            std::make_shared<repeat_timer::Debouncer>(*updateStrategy_.debouncerDelay, [weak] {
              auto self = weak.lock();
              if (!self) return;
              self->deliver();
              // This runs under the timer's lock: the notifier's last owner must not let go
              // here, where its debouncer's timer would wait for that very lock.
              dispatch::globalQueue()->async([self = std::move(self)] {});
            });
      }
      debouncer = debouncer_;
    }
  }
  // Outside the lock: the debouncer takes its timer's lock, under which deliveries run.
  if (debouncer) {
    debouncer->call();
  } else {
    deliver();
  }
}

void NetworkChangeNotifier::deliver() {
  std::optional<NetworkInterface> newInterface;
  std::optional<NetworkInterface> current;
  {
    std::lock_guard lock(mutex_);
    newInterface = tempInterface_;
    current = currentInterface_;
  }
  // Runs without the mutex, because the delegate may call back into the notifier and `std::mutex`
  // cannot be locked twice by one thread.
  bool notify = changeTest(newInterface, current);
  ChangeHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Moves on even when nobody is told, so the next update is compared with the latest interface
    // seen, not the last one reported.
    currentInterface_ = newInterface;
    // Read only after the test, so a `stop()` made meanwhile takes effect.
    if (notify) handler = networkChangeHandler_;
  }
  if (!handler) return;
  // The block keeps the notifier alive and reads the current interface when it runs, so a late
  // block reports the newest state.
  handlerQueue_->async([self = shared_from_this(), handler = std::move(handler)] {
    handler(self->currentInterface());
  });
}

// The first-update rule comes first, then the delegate, whose answer replaces the remaining tests,
// expiration included.
bool NetworkChangeNotifier::changeTest(const std::optional<NetworkInterface>& newInterface,
                                       const std::optional<NetworkInterface>& current) {
  std::shared_ptr<NetworkChangeNotifierDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    if (updateStrategy_.ignoreFirstUpdate && !didIgnoreFirstUpdate_) {
      didIgnoreFirstUpdate_ = true;
      return false;
    }
    delegate = delegate_.lock();
  }
  if (delegate) return delegate->shouldNotify(newInterface, current);
  if (newInterface.has_value() != current.has_value()) return true;
  // Equality looks at name and address only, so a new gateway alone is no change.
  if (newInterface && *newInterface != *current) return true;
  // With an expiration of 60, timestamps 100 and 161 count as a change, but 100 and 160 do not.
  return updateStrategy_.interfaceExpiration && newInterface && current &&
         std::fabs(newInterface->timestamp - current->timestamp) >
             *updateStrategy_.interfaceExpiration;
}

void NetworkChangeNotifier::start(ChangeHandler change) {
  // Declared before the lock and so destroyed after it is released: the old callback's captures go
  // without the mutex held.
  ChangeHandler dropped;
  std::lock_guard lock(mutex_);
  dropped = std::exchange(networkChangeHandler_, std::move(change));
}

// With an empty callback, a delivery still waiting in the debouncer updates the current interface
// and posts nothing.
void NetworkChangeNotifier::stop() { start(nullptr); }

std::optional<NetworkInterface> NetworkChangeNotifier::currentInterface() const {
  std::lock_guard lock(mutex_);
  return currentInterface_;
}

void NetworkChangeNotifier::setCurrentInterface(std::optional<NetworkInterface> interface) {
  std::lock_guard lock(mutex_);
  currentInterface_ = std::move(interface);
}

std::optional<std::string> NetworkChangeNotifier::currentBSDName() const {
  std::lock_guard lock(mutex_);
  if (!currentInterface_) return std::nullopt;
  return currentInterface_->bsdName;
}

network_kit::NWPath NetworkChangeNotifier::currentPath() const {
  return pathMonitor_->currentPath();
}

std::vector<network_kit::NWInterface> NetworkChangeNotifier::availableInterfaces() const {
  auto path = currentPath();
  if (path.status == network_kit::NWPath::Status::unsatisfied) return {};
  return path.availableInterfaces;
}

std::vector<network_kit::NWInterface> NetworkChangeNotifier::usesInterfaces() const {
  std::vector<network_kit::NWInterface> used;
  for (const auto& interface : availableInterfaces()) {
    if (currentPath().usesInterfaceType(interface.type)) used.push_back(interface);
  }
  return used;
}

std::shared_ptr<NetworkChangeNotifierDelegate> NetworkChangeNotifier::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void NetworkChangeNotifier::setDelegate(
    const std::shared_ptr<NetworkChangeNotifierDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  // A null delegate clears the old one, and the built-in tests apply again.
  delegate_ = delegate;
}

}  // namespace zyvra::network_change_notifier
