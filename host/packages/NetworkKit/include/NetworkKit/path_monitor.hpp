#pragma once

#include <Dispatch/queue.hpp>
#include <functional>
#include <memory>

#include "NetworkKit/nw_path.hpp"

namespace zyvra::network_kit {

// Watches the network path and reports it on a queue: once after start, then after every
// change. A backend finds the paths; this base hands them to the queue, so that the current
// path and the handler's view change in the same order. A backend's destructor calls cancel(),
// so that its own parts stop before they go.
class PathMonitor {
 public:
  using UpdateHandler = std::function<void(const NWPath&)>;

  virtual ~PathMonitor();
  PathMonitor(const PathMonitor&) = delete;
  PathMonitor& operator=(const PathMonitor&) = delete;

  // Set before start; the handler runs on the start queue.
  void setPathUpdateHandler(UpdateHandler handler);
  // Starts once; later calls do nothing.
  void start(std::shared_ptr<dispatch::Queue> queue);
  // No report reaches the handler once this returns, except one already running.
  void cancel();
  bool isCancelled() const;
  // The last path handed to the handler; unsatisfied and empty before the first.
  NWPath currentPath() const;

 protected:
  PathMonitor();
  // Called once by start and cancel, outside the monitor's lock.
  virtual void begin() = 0;
  virtual void end() = 0;
  // From any thread: queues `path` to become current and reach the handler.
  void report(NWPath path);
  // The start queue; none before start.
  std::shared_ptr<dispatch::Queue> queue() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The monitor of this machine: rtnetlink with sysfs.
std::shared_ptr<PathMonitor> makeSystemPathMonitor();

}  // namespace zyvra::network_kit
