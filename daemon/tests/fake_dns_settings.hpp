#pragma once

// Stands in for the machine's DNS settings: services with their servers texts, and a record of
// every read and set in the order they came.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dns_settings.hpp"

namespace zyvra::daemon::testing {

class FakeDnsSettings final : public DnsSettings {
 public:
  struct Set {
    std::string service;
    std::vector<std::string> servers;
    bool operator==(const Set&) const = default;
  };

  // None: the services cannot be read.
  std::optional<std::vector<std::string>> active = std::vector<std::string>{};
  // A service missing here gives no usable answer.
  std::map<std::string, std::string> current;
  // Called at the start of every operation with its name, for tests of concurrent callers.
  std::function<void(const std::string&)> onCall;

  std::optional<std::vector<std::string>> activeServices() override {
    note("activeServices");
    return active;
  }

  std::optional<std::string> servers(const std::string& service) override {
    note("servers " + service);
    std::lock_guard lock(mutex_);
    const auto found = current.find(service);
    if (found == current.end()) return std::nullopt;
    return found->second;
  }

  // Services whose sets fail.
  std::vector<std::string> failing;

  bool setServers(const std::string& service, const std::vector<std::string>& servers) override {
    note("setServers " + service);
    std::lock_guard lock(mutex_);
    sets_.push_back({service, servers});
    if (std::find(failing.begin(), failing.end(), service) != failing.end()) return false;
    std::string joined;
    for (const auto& server : servers) joined += (joined.empty() ? "" : " ") + server;
    current[service] = joined;
    return true;
  }

  std::vector<Set> sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
  }
  void clearSets() {
    std::lock_guard lock(mutex_);
    sets_.clear();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(const std::string& call) {
    if (onCall) onCall(call);
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }

  mutable std::mutex mutex_;
  std::vector<Set> sets_;
  std::vector<std::string> calls_;
};

}  // namespace zyvra::daemon::testing
