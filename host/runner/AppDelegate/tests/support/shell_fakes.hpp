/*
 * Fakes for the services around the app shell, used by tests to script answers, push events in and
 * read back what the shell asked for. Calls come from the shell's queues while the test thread
 * reads, so much of the recorded state sits behind a mutex and is handed out as copies. Callbacks
 * into the shell run with that mutex released, which lets a handler query the same fake again.
 * Where a fake delivers events, the shell must have registered its handler first.
 */
#pragma once

#include <AppleExtension/application.hpp>
#include <Dispatch/main_queue.hpp>
#include <Utils/helper_manager.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AppDelegate/shell_services.hpp"

namespace zyvra::runner::testing {

using namespace std::chrono_literals;

// A daemon client whose answers the test scripts; it notes every call.
class ScriptedHelperManager : public HelperManager {
 public:
  // A stop that hangs waits for release() and then finishes like a successful one, ending with the
  // status off.
  enum class Stop { succeeds, fails, hangs };

  // Each sequence runs on the manager's own queue, as the real ones do.
  void queueStart(const std::optional<nlohmann::json>& config, Done done) override {
    // The configuration is captured by value because the sequence runs later, when the caller's
    // reference may be gone.
    queueSequence([this, config] { start(config); }, std::move(done));
  }
  void queueReload(const std::optional<std::string>& config, Done done) override {
    queueSequence([this, config] { reload(config); }, std::move(done));
  }
  void queueStop(Done done) override {
    queueSequence([this] { stop(); }, std::move(done));
  }
  bool runRestoreDNS() override {
    note("restoreDNS");
    return true;
  }
  HelperStatus getHelperStatus() override {
    note("getHelperStatus");
    return status;
  }

  // The status steps of the daemon client: connecting, then on, or off and the error.
  void start(const std::optional<nlohmann::json>& config) {
    // Noted before any check, so refused starts are counted too. The installation check comes
    // before connecting is set, so that failure causes no status change at all.
    note("startVPN");
    if (!installs) throw HelperError(HelperError::Kind::helperInstallOrUpdateFailed);
    setVpnStatus(VPNStatus::connecting);
    // The order of the tests matters: at() throws when the key is missing, so it is reached only
    // for an object that contains "config".
    const bool hasConfig = config && config->is_object() && config->contains("config") &&
                           config->at("config").is_string();
    if (!hasConfig) {
      setVpnStatus(VPNStatus::off);
      throw HelperError(HelperError::Kind::vpnConfigNotExist);
    }
    {
      // The lock ends with this block. waitForRelease takes the same mutex, which is not
      // recursive, so holding it any longer would block the thread on itself.
      std::lock_guard lock(mutex_);
      startConfig = *config;
    }
    if (holdStart) waitForRelease();
    if (startFails) {
      setVpnStatus(VPNStatus::off);
      throw HelperError(HelperError::Kind::dnsOverrideFailed);
    }
    setVpnStatus(VPNStatus::on);
  }
  void reload(const std::optional<std::string>& config) {
    // The two names let a test tell whether a text arrived: an empty text still counts as
    // "reloadVPN(text)", and only a missing one as "reloadVPN".
    note(config ? "reloadVPN(text)" : "reloadVPN");
    if (!installs) throw HelperError(HelperError::Kind::helperInstallOrUpdateFailed);
    if (vpnStatus() != VPNStatus::on) {
      throw HelperError(HelperError::Kind::vpnStatusChaotic,
                        "try to reload VPN, but VPN status is off!");
    }
    if (reloadFails) {
      // A failed reload also costs the tunnel: the status goes to off, so another reload is
      // refused until something turns it on again.
      setVpnStatus(VPNStatus::off);
      throw HelperError(HelperError::Kind::vpnCoreReloadFailed);
    }
  }
  void stop() {
    note("stopVPN");
    setVpnStatus(VPNStatus::disconnecting);
    // A failed stop leaves the status at disconnecting, since off is set only at the end.
    if (stopping == Stop::fails) throw HelperError(HelperError::Kind::vpnCoreStopFailed);
    if (stopping == Stop::hangs) waitForRelease();
    setVpnStatus(VPNStatus::off);
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      // Never set back, so one release() also lets every later wait through at once. It is written
      // under the mutex so that a waiter cannot miss it between its check and its sleep.
      released = true;
    }
    released_.notify_all();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int count(const std::string& call) const {
    int n = 0;
    // calls() takes the lock and returns a copy. Locking here as well would deadlock.
    for (const auto& c : calls()) n += c == call ? 1 : 0;
    return n;
  }
  std::chrono::steady_clock::time_point timeOf(const std::string& call) const {
    std::lock_guard lock(mutex_);
    // Gives the time of the latest call of that name, and throws std::out_of_range if there was
    // none.
    return times_.at(call);
  }

  std::optional<nlohmann::json> startedWith() const {
    std::lock_guard lock(mutex_);
    return startConfig;
  }

  // These switches are atomic because the test thread may change them while a sequence is running
  // on the manager's queue.
  std::atomic<Stop> stopping = Stop::succeeds;
  std::atomic<bool> reloadFails = false;
  std::atomic<bool> installs = true;
  std::atomic<bool> startFails = false;
  // A start waits for release() once its configuration is read.
  std::atomic<bool> holdStart = false;
  HelperStatus status = HelperStatus::installed();

 private:
  // Until the test lets go, with a bound so that a failing test still ends.
  void waitForRelease() {
    std::unique_lock lock(mutex_);
    // The flag is checked before sleeping, so a release() that came earlier is not lost. After 30
    // seconds the sequence goes on as if released.
    released_.wait_for(lock, 30s, [this] { return released; });
  }
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    // The time is stored first, because the next step moves the name away. A repeated call
    // overwrites its earlier time but adds another entry to the list.
    times_[call] = std::chrono::steady_clock::now();
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool released = false;
  std::vector<std::string> calls_;
  std::optional<nlohmann::json> startConfig;
  std::map<std::string, std::chrono::steady_clock::time_point> times_;
};

// The toolkit's side of quitting: a request is answered by the delegate, and only terminateNow
// ends the application.
class RecordingApplication : public apple_extension::Application {
 public:
  void terminate() override {
    // The delegate is asked before the lock is taken, so it may call terminated() or replies()
    // while it decides.
    const auto reply = shouldTerminate();
    std::lock_guard lock(mutex_);
    replies_.push_back(reply);
  }
  void activeApp() override { ++activations; }
  bool terminated() const {
    std::lock_guard lock(mutex_);
    // Only the latest reply counts: a request that was put off and then repeated with terminateNow
    // ends the application, and no request at all does not.
    return !replies_.empty() && replies_.back() == apple_extension::TerminateReply::terminateNow;
  }
  std::vector<apple_extension::TerminateReply> replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  std::atomic<int> activations = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<apple_extension::TerminateReply> replies_;
};

class RecordingStatusItem : public StatusItem {
 public:
  struct Item {
    std::string title, key;
    std::function<void()> action;
  };
  void addMenuItem(std::string title, std::string key, std::function<void()> action) override {
    // The action is kept next to its title, so a test can find a menu item and run it as a click
    // would.
    items.push_back({std::move(title), std::move(key), std::move(action)});
  }
  void setEnable(bool enabled) override {
    std::lock_guard lock(mutex_);
    enables_.push_back(enabled);
  }
  std::vector<bool> enables() const {
    std::lock_guard lock(mutex_);
    return enables_;
  }
  std::vector<Item> items;

 private:
  mutable std::mutex mutex_;
  std::vector<bool> enables_;
};

class RecordingWindow : public MainWindow {
 public:
  void bringToFront() override { ++fronts; }
  int fronts = 0;
};

class ScriptedReachability : public ReachabilityMonitor {
 public:
  bool startListening(std::shared_ptr<dispatch::Queue> q, std::function<void(Status)> h) override {
    queue = std::move(q);
    handler = std::move(h);
    return true;
  }
  // Reports on the monitor's queue and waits for the report to be handled.
  void report(Status status) {
    // Needs startListening to have been called, as the queue is null before that. After ten
    // seconds the wait ends without telling the caller that the handler is still busy.
    queue->submit([this, status] { handler(status); }).wait_for(10s);
  }
  std::shared_ptr<dispatch::Queue> queue;
  std::function<void(Status)> handler;
};

class RecordingWorkspace : public WorkspaceNotifications {
 public:
  void addObserver(Event event, std::function<void()> handler) override {
    handlers[event].push_back(std::move(handler));
  }
  void post(Event event) {
    // Handlers run on the caller's thread in the order they were added. An event without observers
    // just gets an empty list.
    for (auto& handler : handlers[event]) handler();
  }
  std::map<Event, std::vector<std::function<void()>>> handlers;
};

class ScriptedIpInfo : public PublicIpRequester {
 public:
  void get(std::string path, std::chrono::milliseconds timeout,
           std::function<void(std::expected<std::string, std::string>)> done) override {
    {
      std::lock_guard lock(mutex_);
      requests.push_back(path);
      timeouts.push_back(timeout);
      requested = std::chrono::steady_clock::now();
    }
    // Answers at once on the caller's thread, after the lock is released, so the callback may call
    // count().
    done(answer);
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return requests.size();
  }
  // Succeeds with a JSON body by default; a test assigns std::unexpected with a message to play a
  // failed request.
  std::expected<std::string, std::string> answer = std::string(R"({"ip":"203.0.113.9"})");
  std::vector<std::string> requests;
  std::vector<std::chrono::milliseconds> timeouts;
  std::chrono::steady_clock::time_point requested;

 private:
  mutable std::mutex mutex_;
};

// Fixed probe answers.
class FixedConnectivity : public ConnectivityChecker {
 public:
  bool checkConnectivity(const std::vector<ConnectivityMethod>& methods) override {
    std::lock_guard lock(mutex_);
    // The methods of each check are kept as one entry, so count() gives the number of checks and
    // not of methods.
    asked.push_back(methods);
    return answer;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return asked.size();
  }
  std::atomic<bool> answer = true;
  std::vector<std::vector<ConnectivityMethod>> asked;

 private:
  mutable std::mutex mutex_;
};

// A notifier the test delivers through, on the queue it was made with.
class ScriptedNotifier : public NetworkChangeSource {
 public:
  explicit ScriptedNotifier(NetworkChangeSourceOptions o) : options(std::move(o)) {}
  void start(ChangeHandler change) override {
    std::lock_guard lock(mutex_);
    // Only stores the handler. Nothing is reported on start, even if a current interface is
    // already set.
    handler_ = std::move(change);
  }
  std::optional<WatchedInterface> currentInterface() const override {
    std::lock_guard lock(mutex_);
    return current;
  }
  std::optional<nlohmann::ordered_json> currentDescriptionMap() const override {
    std::lock_guard lock(mutex_);
    return descriptionMap;
  }
  std::vector<std::string> availableInterfaceNames() const override {
    std::lock_guard lock(mutex_);
    return available;
  }
  bool started() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }
  void deliver(std::optional<WatchedInterface> interface) {
    ChangeHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Updated before the handler is queued, so a handler that asks for the current interface
      // does not find the one from before this change. An empty value stands for having no
      // interface.
      current = interface;
      handler = handler_;
    }
    // The task owns copies of the handler and the interface, so it does not touch this object when
    // it runs. Before start() the handler is empty and the change is dropped.
    options.queue->async([handler, interface] {
      if (handler) handler(interface);
    });
  }
  const NetworkChangeSourceOptions options;
  std::optional<WatchedInterface> current;
  std::optional<nlohmann::ordered_json> descriptionMap;
  std::vector<std::string> available;

 private:
  mutable std::mutex mutex_;
  ChangeHandler handler_;
};

}  // namespace zyvra::runner::testing
