// Installing, checking and replacing the daemon: the version check against the shipped daemon,
// the install prompt and its loop, the elevated installer, and the removal.

#include <AppleExtension/application.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Utils/helper_manager.hpp"
#include "Utils/routine_log.hpp"
#include "common/process.hpp"

namespace zyvra {
namespace {

using logger_kit::Level;
namespace ae = apple_extension;

constexpr std::string_view kLogFile = "HelperManager";
constexpr double kMinimumUninstallingVersion = 9.6;
constexpr double kPoliteExitWait = 0.1;
constexpr double kResetWait = 3.0;
// Covers the authentication prompt as well as the copying.
constexpr auto kInstallerLimit = std::chrono::minutes(10);

constexpr std::string_view kInstallPrompt =
    "Zyvra needs to install/update a helper tool with administrator privileges, otherwise Zyvra "
    "won't be able to accelerate.";
constexpr std::string_view kApprovalText =
    "Zyvra use a daemon helper to setup accelerate. Please enable Zyvra in the Login Items under "
    "the Allow in the Background section and relaunch the app\n"
    "If you can not find Zyvra in the settings, you can try reset daemon";

// The elevator's own exit codes: the person declined, or it could not authenticate.
constexpr int kElevatorDismissed = 126;
constexpr int kElevatorNotAuthorized = 127;

// Seconds as the logs print them: a whole number keeps its ".0".
std::string seconds(double value) {
  std::string text = std::to_string(value);
  while (text.size() > 1 && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text += '0';
  return text;
}

// The whole text is one decimal number, with nothing before or after it.
std::optional<double> decimalNumber(const std::string& text) {
  double number = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return number;
}

std::optional<std::string> shippedVersion(const std::filesystem::path& sidecar) {
  std::ifstream in(sidecar);
  if (!in) return std::nullopt;
  const auto info = nlohmann::json::parse(in, nullptr, false);
  if (!info.is_object()) return std::nullopt;
  const auto it = info.find(HelperInstallOptions::kVersionKey);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

class SystemdRegistry final : public ServiceRegistry {
 public:
  Status statusForLegacyJob(const std::filesystem::path& jobFile) override {
    std::error_code ec;
    return std::filesystem::exists(jobFile, ec) ? Status::enabled : Status::notFound;
  }
  void openSystemSettingsLoginItems() override {}
};

// Runs `argv` with the end of its standard error kept, within `limit`; the group is killed past
// it.
tarvonic::Result<tarvonic::common::ProcessResult> runBounded(const std::vector<std::string>& argv,
                                                             std::chrono::milliseconds limit) {
  tarvonic::common::ProcessOptions options;
  options.stdout_to = tarvonic::common::Stream::discard;
  options.search_path = false;
  options.output_cap = 4096;
  options.keep_tail = true;
  options.own_process_group = true;
  auto run = tarvonic::common::run_process(argv, limit, options);
  if (run) {
    while (!run->output.empty() && run->output.back() == '\n') run->output.pop_back();
  }
  return run;
}

// Installed paths are put into a script: only characters no shell reads specially.
bool plainPath(const std::string& text) {
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return !text.empty();
}

bool isAbsolute(const std::string& path) { return std::filesystem::path(path).is_absolute(); }

// The version query against its limit on a thread of its own: neither the manager's queue (the
// connect sequence checks from there) nor the global pool, whose threads other work may hold, so
// an answering daemon is never taken for a missing one. The thread owns what it uses and ends
// within the connection's call limit; the loser of the race is not waited for.
std::optional<std::string> raceOnOwnThread(double limitSeconds,
                                           std::function<std::optional<std::string>()> query,
                                           const ae::LimitTimer& timer) {
  struct Race {
    std::mutex mutex;
    bool ended = false;
    std::promise<std::optional<std::string>> answer;
    void finish(const std::function<void(std::promise<std::optional<std::string>>&)>& set) {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      set(answer);
    }
  };
  const auto limit = ae::raceLimit(limitSeconds);
  auto race = std::make_shared<Race>();
  auto future = race->answer.get_future();
  std::thread([race, query = std::move(query)] {
    try {
      auto version = query();
      race->finish([&](auto& answer) { answer.set_value(std::move(version)); });
    } catch (...) {
      auto error = std::current_exception();
      race->finish([&](auto& answer) { answer.set_exception(error); });
    }
  }).detach();
  timer(limit, [race] {
    race->finish([](auto& answer) {
      answer.set_exception(std::make_exception_ptr(ae::TaskTimeoutError()));
    });
  });
  return future.get();
}

std::string withDetail(std::string_view text, const std::string& detail) {
  return detail.empty() ? std::string(text) : std::string(text) + " " + detail;
}

// Why the elevator could not be started, named for the person who has to fix it.
std::string missingElevator(const std::string& elevator, const tarvonic::Error& error) {
  if (!isAbsolute(elevator)) return "The elevator \"" + elevator + "\" is not an absolute path.";
  if (error.kind() == tarvonic::ErrorKind::NotFound) {
    return elevator + " is not installed (Debian package \"pkexec\": sudo apt-get install pkexec).";
  }
  return elevator + " cannot be run: " + error.text() + ".";
}

std::string refusedElevation(const std::string& elevator, int code) {
  if (code == kElevatorDismissed) return "The authentication dialog was dismissed.";
  return elevator +
         " was not authorized: the polkit agent refused, or no polkit authentication agent is "
         "running in this session.";
}

}  // namespace

std::shared_ptr<ServiceRegistry> systemdServiceRegistry() {
  return std::make_shared<SystemdRegistry>();
}

std::string InstallOutcome::unmaskCommand() {
  return "sudo systemctl unmask " + helperLabel() + ".socket " + helperLabel() + ".service";
}

std::optional<std::string> InstallOutcome::message() const {
  switch (kind) {
    case Kind::success:
      return std::nullopt;
    case Kind::noAuthorization:
      return withDetail("Failed to create authorization!", detail);
    case Kind::noAdminRights:
      return withDetail("Failed to get admin authorization!", detail);
    case Kind::blessFailed:
      break;
  }
  switch (code) {
    case 2:
      return "blessError: kSMErrorInternalFailure";
    case 3:
      return "blessError: kSMErrorInvalidSignature";
    case 4:
      return "blessError: kSMErrorAuthorizationFailure";
    case 5:
      return "blessError: kSMErrorToolNotValid";
    case 6:
      return "blessError: kSMErrorJobNotFound";
    case 7:
      return "blessError: kSMErrorServiceUnavailable";
    case 9:
      return "Zyvra Helper is disabled by other process. Please run \"" + unmaskCommand() +
             "\" in your terminal. The command has been copied to your pasteboard";
    case 10:
      return "blessError: kSMErrorInvalidPlist";
    default:
      return "bless unknown error:" + std::to_string(code);
  }
}

HelperInstallOptions HelperInstallOptions::standard() {
  HelperInstallOptions options;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) options.shippedDir = self.parent_path();
  return options;
}

std::filesystem::path HelperInstallOptions::shippedDaemon() const {
  return shippedDir / helperLabel();
}
std::filesystem::path HelperInstallOptions::versionSidecar() const {
  return shippedDir / (helperLabel() + ".info.json");
}
std::filesystem::path HelperInstallOptions::installer() const {
  return shippedDir / kInstallerName;
}
std::filesystem::path HelperInstallOptions::installed(std::string_view path) const {
  return installRoot / std::filesystem::path(path).relative_path();
}

std::string helperRemovalScript(const std::filesystem::path& root) {
  const auto under = [&](std::string_view path) {
    return (root / std::filesystem::path(path).relative_path()).lexically_normal().string();
  };
  const std::string paths[] = {under(ipc::kSocketUnitPath), under(ipc::kServiceUnitPath),
                               under(ipc::kHelperExecutablePath), under(ipc::kAllowedUidsPath)};
  for (const auto& p : paths) {
    if (!plainPath(p)) throw std::invalid_argument("install root not usable in a script: " + p);
  }
  return "systemctl disable --now " + helperLabel() + ".socket " + helperLabel() +
         ".service || true\nrm -f " + paths[0] + " " + paths[1] + "\nrm -f " + paths[2] + " " +
         paths[3];
}

bool HelperManager::cancelInstallCheck() const {
  std::lock_guard lock(mutex_);
  return cancelInstallCheck_;
}

HelperStatus HelperManager::getHelperStatus() {
  constexpr std::string_view routine = "getHelperStatus()";
  const auto& install = options_.install;
  if (install.registry &&
      install.registry->statusForLegacyJob(install.installed(ipc::kServiceUnitPath)) ==
          ServiceRegistry::Status::requiresApproval) {
    logRoutine(Level::error, kLogFile, routine, "Check helper status failed: requiresApproval");
    return {HelperStatus::Kind::requiresApproval};
  }
  const auto required = shippedVersion(install.versionSidecar());
  std::error_code ec;
  if (!required || !std::filesystem::exists(install.installed(ipc::kHelperExecutablePath), ec)) {
    logRoutine(Level::error, kLogFile, routine, "Check helper status failed: notFound");
    return {HelperStatus::Kind::notFound};
  }

  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> version;
  try {
    version = raceOnOwnThread(
        install.versionLimit, [self = shared_from_this()] { return self->queryHelperVersion(); },
        install.limitTimer);
  } catch (...) {
    logRoutine(Level::info, kLogFile, routine,
               "Check helper timeout: " + seconds(install.versionLimit));
    return {HelperStatus::Kind::notFound};
  }
  logRoutine(Level::info, kLogFile, routine,
             "Helper version " + version.value_or("") + " require version " + *required);
  const bool matches = version && *version == *required;
  const auto number = version ? decimalNumber(*version) : std::nullopt;
  const bool newEnough = number && *number >= kMinimumUninstallingVersion;
  const std::chrono::duration<double> used = std::chrono::steady_clock::now() - started;
  logRoutine(Level::info, kLogFile, routine, "check helper using time: " + seconds(used.count()));
  if (matches) return HelperStatus::installed();
  return {HelperStatus::Kind::needUpdate, newEnough};
}

void HelperManager::uninstallHelper() {
  helperProxy()->uninstall();
  options_.install.sleep(kPoliteExitWait);
}

void HelperManager::killHelper() {
  helperProxy()->signOut();
  options_.install.sleep(kPoliteExitWait);
}

bool HelperManager::checkHelperInstall() {
  constexpr std::string_view routine = "checkHelperInstall()";
  // Each round is a full new check; it ends with installed, Cancel, Quit or an approval wait.
  while (true) {
    logRoutine(Level::info, kLogFile, routine, "Checking HelperInstall");
    const auto status = getHelperStatus();
    switch (status.kind) {
      case HelperStatus::Kind::installed:
        logRoutine(Level::info, kLogFile, routine, "Helper is installed");
        return true;
      case HelperStatus::Kind::requiresApproval:
        showApprovalAlert();
        return false;
      case HelperStatus::Kind::needUpdate:
        if (status.needUpdate) {
          logRoutine(Level::info, kLogFile, routine, "Helper need update, uninstall older");
          uninstallHelper();
        } else {
          logRoutine(Level::info, kLogFile, routine, "Helper need update, kill older");
          killHelper();
        }
        [[fallthrough]];
      case HelperStatus::Kind::notFound:
        logRoutine(Level::info, kLogFile, routine, "Helper need install");
        break;
    }
    if (installRound() == InstallRound::stopped) return false;
  }
}

HelperManager::InstallRound HelperManager::installRound() {
  constexpr std::string_view routine = "installRound()";
  if (!showInstallHelperAlert()) {
    // Quit: the application ends through its own terminate path, not from this thread.
    if (auto application = ae::Application::shared()) application->terminate();
    return InstallRound::stopped;
  }
  if (cancelInstallCheck()) return InstallRound::stopped;
  const auto outcome = installHelperDaemon();
  if (outcome.kind == InstallOutcome::Kind::success) return InstallRound::succeeded;
  const auto& install = options_.install;
  if (outcome.kind == InstallOutcome::Kind::blessFailed && outcome.code == 9 && install.clipboard) {
    install.clipboard->clearContents();
    install.clipboard->setString(InstallOutcome::unmaskCommand());
  }
  if (install.alerts) {
    install.alerts->alert(*outcome.message());
  } else {
    logRoutine(Level::error, kLogFile, routine, *outcome.message());
  }
  return cancelInstallCheck() ? InstallRound::stopped : InstallRound::failed;
}

bool HelperManager::showInstallHelperAlert() {
  ae::Alert alert;
  alert.alertStyle = ae::AlertStyle::warning;
  const auto text = [this](std::string_view key, std::string_view english) {
    auto shown = options_.install.text ? options_.install.text(key) : std::nullopt;
    return shown.value_or(std::string(english));
  };
  alert.messageText = text("helperInstallPrompt", kInstallPrompt);
  alert.addButton(text("install", "Install"));
  alert.addButton(text("quit", "Quit"));
  alert.addButton(text("cancel", "Cancel"));
  const auto& alerts = options_.install.alerts;
  // Without a presenter nobody can answer: as Cancel, so that nothing is installed unasked.
  const auto response = alerts ? alerts->run(alert) : ae::kAlertThirdButtonReturn;
  if (response == ae::kAlertFirstButtonReturn) {
    std::lock_guard lock(mutex_);
    cancelInstallCheck_ = false;
    return true;
  }
  if (response == ae::kAlertThirdButtonReturn) {
    {
      std::lock_guard lock(mutex_);
      cancelInstallCheck_ = true;
    }
    logRoutine(Level::error, kLogFile, "showInstallHelperAlert()",
               "User refused to install privileges helper");
    return true;
  }
  return false;
}

InstallOutcome HelperManager::installHelperDaemon() {
  constexpr std::string_view routine = "installHelperDaemon()";
  logRoutine(Level::info, kLogFile, routine, "Instating HelperDaemon");
  const auto& install = options_.install;
  const std::vector<std::string> argv = {install.elevation.elevator, install.installer().string(),
                                         "install", "--source=" + install.shippedDir.string(),
                                         "--root=" + install.installRoot.string()};
  // Run as given, never looked up in PATH.
  const auto exit = isAbsolute(install.elevation.elevator)
                        ? runBounded(argv, kInstallerLimit)
                        : tarvonic::Result<tarvonic::common::ProcessResult>(
                              tarvonic::fail(tarvonic::Error::from_errno(ENOENT)));
  InstallOutcome outcome;
  if (!exit) {
    outcome.kind = InstallOutcome::Kind::noAuthorization;
    outcome.detail = missingElevator(install.elevation.elevator, exit.error());
    logRoutine(Level::error, kLogFile, routine, "Authorization failed: " + outcome.detail);
  } else if (exit->timed_out || exit->exit_status < 0) {
    // Killed or past its limit: nothing says how far it came.
    logRoutine(Level::error, kLogFile, routine, "Bless Error: the installer did not finish");
    outcome = {InstallOutcome::Kind::blessFailed, 2};
  } else if (const int code = exit->exit_status;
             code == kElevatorDismissed || code == kElevatorNotAuthorized) {
    outcome.kind = InstallOutcome::Kind::noAdminRights;
    outcome.detail = refusedElevation(install.elevation.elevator, code);
    logRoutine(Level::error, kLogFile, routine,
               "Couldn't obtain admin privileges: " + std::to_string(code) + " " + outcome.detail);
  } else if (code != 0) {
    const auto description = exit->output.empty()
                                 ? "the installer ended with code " + std::to_string(code)
                                 : exit->output;
    logRoutine(Level::error, kLogFile, routine, "Bless Error: " + description);
    outcome = {InstallOutcome::Kind::blessFailed, code};
  } else {
    logRoutine(Level::info, kLogFile, routine, helperLabel() + " installed successfully");
  }
  dropConnection();
  return outcome;
}

void HelperManager::showApprovalAlert() {
  ae::Alert alert;
  alert.alertStyle = ae::AlertStyle::warning;
  alert.messageText = std::string(kApprovalText);
  alert.addButton("Open System Login Item Setting");
  alert.addButton("Reset Daemon");
  const auto& install = options_.install;
  if (!install.alerts) return;
  if (install.alerts->run(alert) == ae::kAlertFirstButtonReturn) {
    if (install.registry) install.registry->openSystemSettingsLoginItems();
  } else {
    removeInstallHelper(kResetWait);
  }
}

void HelperManager::removeInstallHelper(double waitInterval) {
  const auto& install = options_.install;
  try {
    ScriptRunner::runPrivilegedShellScript(helperRemovalScript(install.installRoot),
                                           install.elevation);
    dropConnection();
    install.sleep(waitInterval);
  } catch (const std::exception& e) {
    logRoutine(Level::error, kLogFile, "removeInstallHelper(waitInterval:)",
               std::string("remove InstallHelper failed: ") + e.what());
  }
}

}  // namespace zyvra
