#pragma once

// The shell's manager as it is, on the daemon of the daemon's test harness: its socket, the
// configuration folder and files in the harness's temp tree, the real installation check against
// a shipped version and the harness's install root, and a primary interface the test sets.

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <zyvra/ipc/layout.hpp>

#include "Utils/helper_manager.hpp"
#include "helper_harness.hpp"

namespace zyvra::testing {

class DaemonManagerFolders : public daemon::testing::HelperFolders {
 protected:
  std::filesystem::path configFile() const { return home() / "tarvonic.toml"; }
  std::filesystem::path decryptedCopy() const { return home() / "tarvonic_decrypted.toml"; }

  // The daemon's version as shipped, and the daemon where the check looks for it.
  HelperManagerOptions managerOptions() {
    HelperManagerOptions options;
    options.connection.socketPath = socketPath();
    options.connection.serverUid = ::geteuid();
    options.configFolder = [folder = home()] { return std::optional(folder); };
    options.preparation.configFile = [file = configFile()] { return std::optional(file); };
    options.preparation.decryptedCopy = [file = decryptedCopy()] { return std::optional(file); };
    options.preparation.primaryInterface = [] { return std::optional<std::string>(); };
    options.preparation.debugMode = [] { return false; };
    options.install.shippedDir = dir_.path() / "shipped";
    options.install.installRoot = installRoot();
    options.install.registry = nullptr;
    std::filesystem::create_directories(options.install.shippedDir);
    std::ofstream(options.install.versionSidecar())
        << nlohmann::json{{std::string(HelperInstallOptions::kVersionKey), "11.0"}}.dump();
    const auto daemon = installed(ipc::kHelperExecutablePath);
    std::filesystem::create_directories(daemon.parent_path());
    std::error_code ec;
    std::filesystem::create_symlink(HELPER_EXECUTABLE, daemon, ec);
    return options;
  }

  // A manager whose primary interface is the one setPrimaryInterface() gave, as the shell's
  // notifier would report it.
  // With `relayCheck`, starts are on only once the relay answered, and the tunnel is watched.
  std::shared_ptr<HelperManager> makeManager(std::optional<RelayCheckOptions> relayCheck = {}) {
    auto options = managerOptions();
    if (relayCheck) options.relayCheck = std::move(*relayCheck);
    auto manager = std::make_shared<HelperManager>(std::move(options));
    manager->setPrimaryInterfaceSource([this] {
      std::lock_guard lock(interfaceMutex_);
      return primaryInterface_;
    });
    return manager;
  }
  void setPrimaryInterface(std::optional<std::string> name) {
    std::lock_guard lock(interfaceMutex_);
    primaryInterface_ = std::move(name);
  }

  // The tun device of the core: the one holding its address; none when there is none.
  std::optional<std::string> tunDevice() {
    const auto shown = run({"ip", "-o", "-4", "addr", "show"});
    std::istringstream lines(shown.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" inet 198.18.0.1/16 ") == std::string::npos) continue;
      std::istringstream words(line);
      std::string index, device;
      words >> index >> device;
      return device;
    }
    return std::nullopt;
  }

 private:
  std::mutex interfaceMutex_;
  std::optional<std::string> primaryInterface_;
};

}  // namespace zyvra::testing
