#pragma once

// The daemon's one service object: it serves HelperProtocol on every accepted connection, runs
// the core's start and reload on the main thread's loop, and ends the process once the last
// connection has gone (or at SIGTERM), restoring DNS on the way out.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console_log_redirect.hpp"
#include "dns_manager.hpp"
#include "firewall.hpp"
#include "helper_options.hpp"
#include "zyvra/helper_identity.hpp"
#include "zyvra/ipc/server.hpp"

namespace zyvra::daemon {

class RunnerHelper final : public ipc::ServerHandler {
 public:
  // The core instance the daemon always uses.
  static constexpr std::uint16_t kInstanceId = 10;
  static constexpr std::chrono::milliseconds kScheduleDelay{100};
  static constexpr std::chrono::milliseconds kCoreWait{1000};
  static constexpr std::chrono::milliseconds shouldQuitCheckInterval{1000};
  static constexpr std::chrono::milliseconds kLogFlushLimit{500};
  // A configuration larger than this is no client's.
  static constexpr std::size_t kConfigLimit = 1024 * 1024;

  // Calls that are no method of the protocol, or that carry the wrong arguments.
  static constexpr std::string_view kCallErrorDomain = ZYVRA_HELPER_IDENTIFIER ".HelperProtocol";
  static constexpr std::int64_t kUnknownMethod = 1;
  static constexpr std::int64_t kBadArguments = 2;
  // A scheduled start that a stop cancelled before it ran.
  static constexpr std::int64_t kStartCancelled = 3;

  explicit RunnerHelper(HelperOptions options);

  // The service run: the repair of a run that ended without its exit path, the listener, the
  // loop until the last connection goes, and the exit path. Ends the process with status 0, or
  // with 1 when the listener cannot be started.
  [[noreturn]] void run();

  void accepted(const std::shared_ptr<ipc::Connection>& connection) override;
  void call(const std::shared_ptr<ipc::Connection>& connection, ipc::Call call,
            ipc::Responder responder) override;
  void invalidated(const std::shared_ptr<ipc::Connection>& connection) override;
  void refused(const ipc::PeerCredentials& peer, ipc::Refusal why) override;

 private:
  // A start waiting on the main loop; a stop that comes first cancels it.
  struct ScheduledStart {
    uid_t caller = 0;
    std::string homeDir;
    std::string configPath;
    std::string set;
    ipc::Responder responder;
    bool cancelled = false;
  };

  void checkLastRun();
  // The DNS takeover and the IPv6 block while connected; true when both took effect.
  bool takeOverNetwork();
  // Both undone: the DNS restore and the IPv6 block lifted.
  void restoreNetwork();
  void requestQuit();
  [[noreturn]] void exitProcess();

  void getVersion(const std::shared_ptr<ipc::Connection>& connection,
                  const std::optional<std::string>& configDir, const ipc::Responder& responder);
  [[noreturn]] void uninstall();
  void startTarvonic(uid_t caller, std::vector<ipc::Argument> args, ipc::Responder responder);
  void runScheduledStart(const std::shared_ptr<ScheduledStart>& start);
  bool stopTarvonic();
  void reloadTarvonicScheduled(ipc::Responder responder);
  [[noreturn]] void signOut();
  void closeFirewall(const ipc::Responder& responder);

  // What the protocol's start, stop and reload do, on the main thread.
  std::optional<ipc::ErrorValue> startupTarvonic(const ScheduledStart& start);
  bool shutdownTarvonic();
  bool reloadTarvonic();

  // What the running core reads, as descriptors opened after their checks: the caller's home
  // and a sealed copy of the configuration bytes that were checked. The core gets their /proc
  // paths, never the paths the client named.
  struct CoreFiles {
    uid_t caller = 0;
    std::string configPath;  // the client's, read again for a reload
    tarvonic::common::UniqueFd config;
    tarvonic::common::UniqueFd home;
  };
  // Reads and checks the caller's configuration again into the running core's copy.
  std::optional<std::string> refreshCoreConfig();

  HelperOptions options_;
  DNSManager dnsManager_;
  Firewall firewall_;
  boost::asio::io_context mainQueue_;
  std::unique_ptr<ipc::Server> listener_;

  std::mutex mutex_;  // guards what follows
  std::vector<std::shared_ptr<ipc::Connection>> connections_;
  bool shouldQuit_ = false;
  std::vector<std::shared_ptr<ScheduledStart>> scheduledStarts_;
  int startsInFlight_ = 0;  // between leaving the schedule and the end of the start's wait

  std::mutex coreFilesMutex_;  // guards what follows
  std::optional<CoreFiles> coreFiles_;

  std::mutex consoleMutex_;  // one capture, also when first calls race
  std::shared_ptr<ConsoleLogRedirect> consoleLogger_;
};

}  // namespace zyvra::daemon
