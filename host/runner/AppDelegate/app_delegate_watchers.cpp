/*
 * Reacts to changes of the network and to the session's sleep and wake while the application runs.
 * The reachability handler stores a flag, which the wake check reads later to choose between
 * probing, reloading and doing nothing. A change of interface while the tunnel is on goes through
 * three delayed steps: a pause, a queued reload, then a second pause and a public IP lookup that
 * is only logged. Callbacks and pool tasks hold the delegate weakly and lock it when they run, so
 * work that comes due after its destruction does not touch it.
 */
#include <Dispatch/main_queue.hpp>
#include <Dispatch/serial_queue.hpp>

#include "AppDelegate/app_delegate.hpp"

namespace zyvra::runner {

using logger_kit::Level;

namespace {

constexpr std::string_view kOnChangePrefix = "NetworkChangeNotifier: on change, interfaceName is ";
constexpr std::string_view kChangeRoutine = "watchNetworkChange()";
constexpr std::string_view kWakeRoutine = "systemDidWake(_:)";
constexpr std::string_view kIpInfoRoutine = "checkIpInfo()";
constexpr std::string_view kCurrentPrefix = "NetworkChangeNotifier: current interfaceName is ";

// Built on the first call and then shared, so callers get a reference that stays valid until exit.
// One of the three getting through is enough for the checker to answer true.
const std::vector<ConnectivityMethod>& wakeProbes() {
  static const std::vector<ConnectivityMethod> probes{ConnectivityMethod::appleCaptive,
                                                      ConnectivityMethod::googleGstatic,
                                                      ConnectivityMethod::vivoWifi};
  return probes;
}

// An exception_ptr can be read only by throwing it again. It must not be null, which is why the
// reload's completion tests it first. HelperError is caught ahead of std::exception so that its
// localized text is the one logged.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HelperError& helperError) {
    return helperError.localizedDescription();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Makes the notifier on first use, whichever of watchNetworkChange() and recordNetworkInfo() comes
// first, and gives both the same one. Without a factory the once flag is still spent, so the
// result stays null and callers have to check it.
std::shared_ptr<NetworkChangeSource> AppDelegate::networkChangeNotifier() {
  std::call_once(notifierOnce_, [this] {
    if (!parts_.makeNetworkChangeNotifier) return;
    NetworkChangeSourceOptions options;
    // Changes arrive on the main queue, so networkChanged() runs there and must not block; its
    // waits are moved to pool tasks.
    options.queue = dispatch::mainQueue();
    options.debouncerDelay = parts_.timing.debouncerDelay;
    options.ignoreFirstUpdate = false;
    notifier_ = parts_.makeNetworkChangeNotifier(std::move(options));
  });
  return notifier_;
}

std::string AppDelegate::interfaceLine(std::string_view prefix,
                                       const WatchedInterface& interface) const {
  std::string name =
      parts_.networkNames.currentWifiSSID ? parts_.networkNames.currentWifiSSID().value_or("") : "";
  if (name.empty() && parts_.networkNames.displayName) {
    name = parts_.networkNames.displayName(interface.bsdName).value_or("");
  }
  return std::string(prefix) + interface.bsdName + ", ipAddress is " +
         interface.iPv4Address.value_or("") + ", SSID is " + name;
}

void AppDelegate::watchNetworkReachability() {
  if (!parts_.reachability) return;
  reachabilityQueue_ = dispatch::SerialQueue::make(std::string(kReachabilityQueueLabel));
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  parts_.reachability->startListening(
      reachabilityQueue_, [weak](ReachabilityMonitor::Status status) {
        auto self = weak.lock();
        if (!self) return;
        if (status == ReachabilityMonitor::Status::reachable) {
          self->isNetworkReachable_ = true;
          self->log(Level::debug, "watchNetworkReachability()", "NetworkReachability: reachable");
        } else {
          self->isNetworkReachable_ = false;
          self->log(Level::debug, "watchNetworkReachability()",
                    "NetworkReachability: notReachable or unknown");
        }
      });
}

void AppDelegate::watchNetworkChange() {
  auto notifier = networkChangeNotifier();
  if (!notifier) return;
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The delegate owns the notifier and the notifier keeps this handler; a strong capture would
  // close that circle and neither would be freed.
  notifier->start([weak](const std::optional<WatchedInterface>& interface) {
    if (auto self = weak.lock()) self->networkChanged(interface);
  });
}

void AppDelegate::networkChanged(const std::optional<WatchedInterface>& interface) {
  if (!interface) {
    log(Level::debug, kChangeRoutine,
        "NetworkChangeNotifier: on change, but interface is null, maybe network is down");
    return;
  }
  log(Level::debug, kChangeRoutine, interfaceLine(kOnChangePrefix, *interface));
  auto helper = parts_.helperManager;
  // Only a tunnel that is fully on is reloaded; one that is off or still connecting gets no more
  // than the log line.
  if (!helper || helper->vpnStatus() != VPNStatus::on) return;
  log(Level::debug, kChangeRoutine, "NetworkChangeNotifier: vpn is on, native neeed reloadVPN");
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Copied so that the delayed steps can read their waits without the delegate being alive.
  const AppDelegateTiming timing = parts_.timing;
  auto failed = [weak](std::exception_ptr error) {
    if (auto self = weak.lock()) {
      self->log(Level::error, kChangeRoutine,
                "NetworkChangeNotifier throw error: " + describe(error));
    }
  };
  // The reload is queued, not waited for: the pool thread only sleeps.
  apple_extension::Task<void>(
      [weak, helper, timing, failed](std::stop_token stop) {
        // A cancelled sleep leaves by exception, so the reload below is then not queued.
        apple_extension::taskSleep(timing.reloadWaitAfterChange, stop);
        // The helper is held strongly, so the reload is queued even if the delegate has gone by
        // now. A failed reload ends the chain here, without an IP lookup.
        helper->queueReload(std::nullopt, [weak, timing, failed](std::exception_ptr error) {
          if (error) {
            failed(error);
            return;
          }
          if (auto self = weak.lock()) {
            self->log(Level::debug, kChangeRoutine,
                      "NetworkChangeNotifier: native reloadVPN finished");
          }
          // The second wait gets a task of its own, so the completion returns at once and does not
          // hold up the thread that called it.
          apple_extension::Task<void>(
              [weak, timing] {
                apple_extension::taskSleep(timing.ipInfoWaitAfterReload);
                if (auto self = weak.lock()) self->checkIpInfo();
              },
              failed);
        });
      },
      failed);
}

// Reads the interface once and does not start the watch. A missing notifier and a missing
// interface give the same log line.
void AppDelegate::recordNetworkInfo() {
  auto notifier = networkChangeNotifier();
  auto interface = notifier ? notifier->currentInterface() : std::nullopt;
  if (!interface) {
    log(Level::debug, "recordNetworkInfo()",
        "NetworkChangeNotifier: current interfaceName is empty");
    return;
  }
  log(Level::debug, "recordNetworkInfo()", interfaceLine(kCurrentPrefix, *interface));
}

void AppDelegate::systemWillSleep() {
  log(Level::debug, "systemWillSleep(_:)", "WorkspaceNotification: will sleep");
}

void AppDelegate::systemWillPowerOff() {
  log(Level::debug, "systemWillPowerOff(_:)", "WorkspaceNotification: will PowerOff");
}

// Waits, then decides from two facts. Flag set and a probe through: nothing to do. Flag set but no
// probe through: the tunnel is reloaded. Flag clear: the reload is skipped.
void AppDelegate::systemDidWake() {
  log(Level::debug, kWakeRoutine, "WorkspaceNotification: did wake from sleep");
  auto helper = parts_.helperManager;
  if (!helper || helper->vpnStatus() != VPNStatus::on) return;
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  const double wait = parts_.timing.probeWaitAfterWake;
  auto connectivity = parts_.connectivity;
  apple_extension::Task<void>([weak, helper, wait, connectivity] {
    try {
      apple_extension::taskSleep(wait);
    } catch (const apple_extension::CancellationError&) {
      // The check goes on.
    }
    // Locked only after the sleep, so the wait does not prolong the delegate's life; from here it
    // is held until the check ends.
    auto self = weak.lock();
    if (!self) return;
    if (self->isNetworkReachable_) {
      // The probes run only with the flag set, and they block this pool thread, not the main
      // queue. Without a checker the result counts as not through, which leads to a reload.
      const bool through = connectivity && connectivity->checkConnectivity(wakeProbes());
      if (through) {
        self->log(Level::debug, kWakeRoutine,
                  "WorkspaceNotification: did wake and network is reachable ✅");
        return;
      }
    }
    self->log(Level::debug, kWakeRoutine,
              "WorkspaceNotification: did wake and network is NOT reachable ⚠️");
    if (!self->isNetworkReachable_) {
      self->log(Level::debug, kWakeRoutine, "WorkspaceNotification: ignore reloadVPN");
      return;
    }
    self->log(Level::debug, kWakeRoutine, "WorkspaceNotification: try to reloadVPN");
    // Queued, not waited for; a failure waits for the next wake or network change.
    helper->queueReload(std::nullopt, [weak](std::exception_ptr) {
      if (auto self = weak.lock()) {
        self->log(Level::debug, kWakeRoutine, "WorkspaceNotification: reloadVPN finished");
      }
    });
  });
}

void AppDelegate::checkIpInfo() {
  log(Level::debug, kIpInfoRoutine, "NetworkChangeNotifier checkIpInfo native start");
  if (!parts_.ipInfo) return;
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  parts_.ipInfo->get(
      std::string(kIpInfoPath), parts_.timing.ipInfoTimeout,
      [weak](std::expected<std::string, std::string> answer) {
        // The answer is moved to the main queue before it is logged, whatever thread the requester
        // calls back on. The delegate is locked after that hop, as it may go away in between.
        dispatch::mainQueue()->async([weak, answer = std::move(answer)] {
          auto self = weak.lock();
          if (!self) return;
          if (answer) {
            self->log(Level::debug, kIpInfoRoutine,
                      "NetworkChangeNotifier checkIpInfo native success: " + *answer);
          } else {
            self->log(Level::error, kIpInfoRoutine,
                      "NetworkChangeNotifier checkIpInfo native error: " + answer.error());
          }
        });
      });
}

}  // namespace zyvra::runner
