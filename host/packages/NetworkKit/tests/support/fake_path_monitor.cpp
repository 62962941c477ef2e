/*
 * Waits for a fake monitor's reports by queueing an empty task behind them on the same serial
 * queue, and builds path values for tests.
 */
#include "fake_path_monitor.hpp"

#include <future>

namespace zyvra::network_kit::testing {

bool FakePathMonitor::settle(std::chrono::milliseconds limit) const {
  auto queue = this->queue();
  // Without a queue there is nothing to wait for.
  if (!queue) return true;
  auto done = queue->submit([] {});
  return done.wait_for(limit) == std::future_status::ready;
}

NWPath makePath(NWPath::Status status, std::vector<NWInterface> available,
                std::vector<NWInterface::InterfaceType> used) {
  NWPath path;
  path.status = status;
  path.availableInterfaces = std::move(available);
  path.usedTypes = std::move(used);
  return path;
}

}  // namespace zyvra::network_kit::testing
