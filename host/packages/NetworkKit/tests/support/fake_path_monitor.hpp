#pragma once

#include <NetworkKit/path_monitor.hpp>
#include <atomic>
#include <chrono>

namespace zyvra::network_kit::testing {

// A path monitor driven by the test: each `send` is reported like a change of the network.
class FakePathMonitor final : public PathMonitor {
 public:
  FakePathMonitor() = default;
  ~FakePathMonitor() override { cancel(); }

  void send(NWPath path) { report(std::move(path)); }
  // Waits until what was sent so far has been handled; false after `limit`.
  bool settle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  bool started() const { return began_.load(); }
  bool ended() const { return ended_.load(); }

 private:
  void begin() override { began_ = true; }
  void end() override { ended_ = true; }

  std::atomic<bool> began_{false};
  std::atomic<bool> ended_{false};
};

// A path with these links, using links of the `used` types.
NWPath makePath(NWPath::Status status, std::vector<NWInterface> available,
                std::vector<NWInterface::InterfaceType> used = {});

}  // namespace zyvra::network_kit::testing
