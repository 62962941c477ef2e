#include "uninstaller.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LoggerKit/logger_kit.hpp"
#include "common/process.hpp"
#include "dns_manager.hpp"
#include "firewall.hpp"
#include "helper_state.hpp"
#include "script_runner.hpp"
#include "zyvra/ipc/layout.hpp"

namespace zyvra::daemon {
namespace {

using logger_kit::LoggerKit;
namespace fs = std::filesystem;

std::string unitName(std::string_view unitPath) {
  return fs::path(std::string(unitPath)).filename().string();
}

// True when systemd took the job: here the exit status matters, which ScriptRunner drops.
bool systemdRun(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  tarvonic::common::ProcessOptions options;
  options.stderr_to = tarvonic::common::Stream::inherit;
  options.search_path = false;
  options.own_process_group = true;
  const auto result = tarvonic::common::run_process(argv, Uninstaller::kSystemdRunLimit, options);
  return result && result->success();
}

void removeFile(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

bool Uninstaller::launch() const {
  std::vector<std::string> command{options_.installed(ipc::kHelperExecutablePath).string()};
  for (auto& option : options_.optionArguments()) command.push_back(std::move(option));
  command.push_back("uninstall");
  command.push_back(std::to_string(::getpid()));

  if (std::getenv(std::string(kInvocationIdVariable).c_str()) != nullptr) {
    // The service's cgroup is cleaned up when the service ends, with every process in it.
    std::vector<std::string> arguments{"--no-block", "--collect", "--quiet", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    if (systemdRun(options_.installed(kSystemdRunPath).string(), arguments)) return true;
    LoggerKit::shared().error("Privileged Helper uninstall not taken by systemd-run");
  }
  // Out of the service's cgroup or not, it outlives us: the console capture's pipes end with us.
  tarvonic::common::ProcessOptions detached;
  detached.search_path = false;
  return tarvonic::common::start_detached(command, detached).has_value();
}

void Uninstaller::waitForProcess() const {
  const auto pid = options_.uninstallPid();
  if (!pid) return;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  // The probe first: a process already gone costs no sleep.
  while (::kill(*pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kProbeInterval);
  }
}

void Uninstaller::removeInstalledFiles() const {
  const auto systemctl = options_.installed(kSystemctlPath).string();
  const auto socketUnit = unitName(ipc::kSocketUnitPath);
  const auto serviceUnit = unitName(ipc::kServiceUnitPath);
  // Its result is not needed: the deletions do not depend on the unload.
  ScriptRunner::run(systemctl, {"disable", "--now", socketUnit, serviceUnit}, kSystemctlLimit);
  removeFile(options_.installed(ipc::kSocketUnitPath));
  removeFile(options_.installed(ipc::kServiceUnitPath));
  removeFile(options_.installed(ipc::kHelperExecutablePath));
  removeFile(options_.installed(ipc::kAllowedUidsPath));
  std::error_code ignored;
  // Folders only when empty: others may keep files there.
  fs::remove(options_.installed(ipc::kAllowedUidsDir), ignored);
  fs::remove(options_.installed(ipc::kHelperExecutablePath).parent_path(), ignored);
  // What the daemon made: its socket (systemd leaves the file behind), the rule file, and its
  // state (the preferences, their lock, the DNS backups, spent by the restore above).
  removeFile(options_.socketPath());
  removeFile(options_.workingFolder() / "pf.conf");
  fs::remove(options_.workingFolder(), ignored);
  fs::remove_all(options_.stateFolder(), ignored);
  ScriptRunner::run(systemctl, {"daemon-reload"}, kSystemctlLimit);
}

void Uninstaller::run() const {
  waitForProcess();
  // A run that ended without its exit path may have left DNS on the tunnel; nothing would
  // bring it back once the daemon is gone.
  if (HelperState::isHelperRunning()) {
    DNSManager().restoreDNS();
    Firewall(succeedingToolRunner(), options_.installed(Firewall::kNftPath).string()).allowIpv6();
  }
  HelperState::setHelperRunning(false);
  removeInstalledFiles();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace zyvra::daemon
