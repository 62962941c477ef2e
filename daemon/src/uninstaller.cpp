#include "uninstaller.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace zyvra::daemon {
namespace {

using logger_kit::LoggerKit;
namespace fs = std::filesystem;

std::string unitName(std::string_view unitPath) {
  return fs::path(std::string(unitPath)).filename().string();
}

// A process of its own session, its standard streams on /dev/null (ours may be the console
// capture's pipes, which end with us), default signal handling and no blocked signals.
bool spawnDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

// True when systemd took the job: here the exit status matters, which ScriptRunner drops.
bool systemdRun(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  tarvonic::common::ProcessOptions options;
  options.capture_stderr = false;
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
  return spawnDetached(command);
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
