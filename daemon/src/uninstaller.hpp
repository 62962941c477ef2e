#pragma once

// Removing the daemon's own installation. The service starts its installed executable in the
// uninstall mode and exits; that process waits for the service to be gone, then unloads the
// units and deletes the installed files.

#include <chrono>
#include <string_view>

#include "helper_options.hpp"

namespace zyvra::daemon {

class Uninstaller {
 public:
  static constexpr std::string_view kSystemctlPath = "/usr/bin/systemctl";
  static constexpr std::string_view kSystemdRunPath = "/usr/bin/systemd-run";
  // systemd sets this in every service it starts.
  static constexpr std::string_view kInvocationIdVariable = "INVOCATION_ID";
  static constexpr std::chrono::milliseconds kProbeInterval{50};
  // The service exits right after starting us; a pid still alive after this is not it.
  static constexpr std::chrono::seconds kWaitLimit{30};
  static constexpr std::chrono::seconds kSystemdRunLimit{15};
  // Stopping the units may wait for systemd's own stop time-outs.
  static constexpr std::chrono::seconds kSystemctlLimit{120};

  explicit Uninstaller(HelperOptions options) : options_(std::move(options)) {}

  // Starts the installed executable with "uninstall" and this process's id, outside this
  // process's group and, under systemd, outside the service's cgroup, so that it survives the
  // service's end. False when it could not be started.
  bool launch() const;

  // The uninstall mode; exits with status 0.
  [[noreturn]] void run() const;

 private:
  void waitForProcess() const;
  void removeInstalledFiles() const;

  HelperOptions options_;
};

}  // namespace zyvra::daemon
