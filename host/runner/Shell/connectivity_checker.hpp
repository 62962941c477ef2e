#pragma once

#include <AppDelegate/shell_services.hpp>
#include <chrono>

namespace zyvra::runner {

// The wake check's probes on the connectivity kit; blocks its (pool) thread, bounded.
class KitConnectivityChecker final : public ConnectivityChecker {
 public:
  explicit KitConnectivityChecker(std::chrono::milliseconds limit = std::chrono::seconds(10))
      : limit_(limit) {}
  bool checkConnectivity(const std::vector<ConnectivityMethod>& methods) override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace zyvra::runner
