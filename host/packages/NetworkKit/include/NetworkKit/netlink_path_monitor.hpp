#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "NetworkKit/path_monitor.hpp"
#include "NetworkKit/sys_class_net.hpp"

namespace zyvra::network_kit {

class NetlinkSocket;

// The path monitor over rtnetlink. One close-on-exec socket joins the link, address and route
// groups of both families; a thread of its own waits on it and, at start and after each batch
// of messages, reports the path of a fresh dump. Lost messages (ENOBUFS) only mean another
// dump; a dump that fails is tried again after `retryDelay`.
class NetlinkPathMonitor final : public PathMonitor {
 public:
  // The name of its thread, as the process lists it.
  static constexpr const char* kThreadName = "nk.pathMonitor";

  struct Options {
    std::filesystem::path sysClassNet = kSysClassNet;
    std::chrono::milliseconds retryDelay{1000};
    // Room for a burst of messages before the kernel drops some (which only costs a dump).
    int receiveBufferBytes = 1 << 20;
  };

  explicit NetlinkPathMonitor(Options options);
  NetlinkPathMonitor() : NetlinkPathMonitor(Options{}) {}
  ~NetlinkPathMonitor() override;

  // The latest failure of the socket or a dump; empty when there was none.
  std::string lastError() const;

 private:
  void begin() override;
  void end() override;
  void run();
  bool openSubscription();
  bool drainSubscription();
  bool dumpAndReport();
  void setError(std::string text);

  const Options options_;
  std::unique_ptr<NetlinkSocket> subscription_;
  int wakeFd_ = -1;
  std::thread thread_;
  mutable std::mutex errorMutex_;
  std::string lastError_;
};

}  // namespace zyvra::network_kit
