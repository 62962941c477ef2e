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
  enum class Stop { succeeds, fails, hangs };

  void startVPN(const std::optional<nlohmann::json>&) override { note("startVPN"); }
  void reloadVPN(const std::optional<std::string>& config) override {
    note(config ? "reloadVPN(text)" : "reloadVPN");
    if (reloadFails) throw HelperError(HelperError::Kind::vpnCoreReloadFailed);
  }
  void stopVPN() override {
    note("stopVPN");
    if (stop == Stop::fails) throw HelperError(HelperError::Kind::vpnCoreStopFailed);
    if (stop == Stop::hangs) {
      // Until the test lets go, with a bound so that a failing test still ends.
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, 30s, [this] { return released; });
    }
  }
  bool restoreDNS() override {
    note("restoreDNS");
    return true;
  }
  HelperStatus getHelperStatus() override {
    note("getHelperStatus");
    return status;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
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
    for (const auto& c : calls()) n += c == call ? 1 : 0;
    return n;
  }
  std::chrono::steady_clock::time_point timeOf(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return times_.at(call);
  }

  std::atomic<Stop> stop = Stop::succeeds;
  std::atomic<bool> reloadFails = false;
  HelperStatus status = HelperStatus::installed();

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    times_[call] = std::chrono::steady_clock::now();
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool released = false;
  std::vector<std::string> calls_;
  std::map<std::string, std::chrono::steady_clock::time_point> times_;
};

// The toolkit's side of quitting: a request is answered by the delegate, and only terminateNow
// ends the application.
class RecordingApplication : public apple_extension::Application {
 public:
  void terminate() override {
    const auto reply = shouldTerminate();
    std::lock_guard lock(mutex_);
    replies_.push_back(reply);
  }
  void activeApp() override { ++activations; }
  bool terminated() const {
    std::lock_guard lock(mutex_);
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
    items.push_back({std::move(title), std::move(key), std::move(action)});
  }
  std::vector<Item> items;
};

class RecordingWindow : public MainWindow {
 public:
  void makeKeyAndOrderFront() override { ++fronts; }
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
    done(answer);
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return requests.size();
  }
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
    handler_ = std::move(change);
  }
  std::optional<WatchedInterface> currentInterface() const override {
    std::lock_guard lock(mutex_);
    return current;
  }
  bool started() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }
  void deliver(std::optional<WatchedInterface> interface) {
    ChangeHandler handler;
    {
      std::lock_guard lock(mutex_);
      current = interface;
      handler = handler_;
    }
    options.queue->async([handler, interface] {
      if (handler) handler(interface);
    });
  }
  const NetworkChangeSourceOptions options;
  std::optional<WatchedInterface> current;

 private:
  mutable std::mutex mutex_;
  ChangeHandler handler_;
};

}  // namespace zyvra::runner::testing
