#pragma once

#include <sys/types.h>

#include <Dispatch/serial_queue.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <zyvra/ipc/error.hpp>
#include <zyvra/ipc/layout.hpp>
#include <zyvra/ipc/message.hpp>

#include "AppleExtension/alert.hpp"
#include "AppleExtension/task.hpp"
#include "Utils/config_preparer.hpp"
#include "Utils/script_runner.hpp"

// The application's side of the daemon: the tunnel's status with its delegate, the errors of
// every daemon operation, and the one connection to the daemon's socket.
namespace zyvra {

enum class VPNStatus { off = 0, connecting = 1, on = 2, disconnecting = 3 };

// None for any number outside 0 to 3.
std::optional<VPNStatus> vpnStatusFromRawValue(std::int64_t number);
inline int rawValue(VPNStatus status) { return static_cast<int>(status); }
inline bool isConnected(VPNStatus status) { return status == VPNStatus::on; }

struct HelperStatus {
  enum class Kind { needUpdate, installed, notFound, requiresApproval };
  Kind kind = Kind::notFound;
  bool needUpdate = false;  // the payload of needUpdate

  static HelperStatus installed() { return {Kind::installed}; }
  friend bool operator==(const HelperStatus&, const HelperStatus&) = default;
};

class HelperError : public std::exception {
 public:
  enum class Kind {
    vpnStatusChaotic,
    vpnConfPathBuildFailed,
    helperInstallOrUpdateFailed,
    helperProxyCreateFailed,
    vpnConfigNotExist,
    vpnCoreStartFailed,
    vpnCoreReloadFailed,
    vpnCoreStopFailed,
    dnsOverrideFailed,
    dnsRestoreFailed,
    vpnHomeDirPathBuildFailed,
  };

  // `text` is the payload of vpnStatusChaotic and vpnConfPathBuildFailed.
  explicit HelperError(Kind kind, std::string text = {});

  Kind kind() const { return kind_; }
  const std::string& localizedDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::string description_;
};

// A start error the daemon reported, passed on as it was sent.
class HelperDaemonError : public std::runtime_error {
 public:
  explicit HelperDaemonError(ipc::ErrorValue error)
      : std::runtime_error(error.description), error_(std::move(error)) {}
  const ipc::ErrorValue& error() const { return error_; }

 private:
  ipc::ErrorValue error_;
};

class HelperManagerDelegate {
 public:
  virtual ~HelperManagerDelegate() = default;
  virtual void vpnStatusDidChange(VPNStatus status) = 0;
};

// The application's bundle identifier, compiled in, and the daemon's identifier made from it.
inline constexpr std::string_view hostBundleIdentifier = "com.zyvra.zyvra-mac";
const std::string& helperLabel();

// One connection to the daemon's socket. Nothing is contacted until the first call; a stream
// that ends while open is an interruption, and the next call connects again through the same
// object. Once invalidated it makes no call again.
class HelperConnection : public std::enable_shared_from_this<HelperConnection> {
 public:
  struct Options {
    std::filesystem::path socketPath{ipc::kSocketPath};
    // The daemon runs as root; a socket served by anyone else gets no frame (the key and the
    // user's paths travel in them).
    uid_t serverUid = 0;
    std::chrono::milliseconds connectLimit{std::chrono::seconds(5)};
    std::chrono::milliseconds callLimit{std::chrono::seconds(30)};
  };
  // Run on the thread that noticed, never under the connection's lock; they name the
  // connection so that a late notice can be told from one about a newer connection.
  struct Handlers {
    std::function<void(const HelperConnection&)> invalidation;  // once, after invalidate()
    std::function<void(const HelperConnection&)> interruption;  // each time an open stream ends
  };

  static std::shared_ptr<HelperConnection> make(Options options, Handlers handlers);
  ~HelperConnection();
  HelperConnection(const HelperConnection&) = delete;
  HelperConnection& operator=(const HelperConnection&) = delete;

  // `connectFailed` tells a connect that failed (no socket, refused, the wrong server) from a
  // call that failed on an open stream.
  struct CallError {
    ipc::Error error;
    bool connectFailed = false;
  };
  std::expected<ipc::Value, CallError> call(std::string_view sel, std::vector<ipc::Argument> args);
  std::expected<void, CallError> send(std::string_view sel, std::vector<ipc::Argument> args);

  // Ends the stream (pending calls fail at once) and runs the invalidation handler once.
  void invalidate();
  bool isInvalidated() const;
  // How many times a stream was opened; for tests and logs.
  int connectCount() const;

 private:
  class Stream;
  HelperConnection(Options options, Handlers handlers);
  std::expected<std::shared_ptr<Stream>, CallError> stream();
  void streamEnded(const Stream* stream);

  const Options options_;
  Handlers handlers_;
  mutable std::mutex mutex_;
  std::shared_ptr<Stream> stream_;
  bool invalidated_ = false;
  int connects_ = 0;
};

class HelperManager;

// The daemon's methods as this side calls them. Each call blocks until its reply, a failure of
// the connection, or the call limit. A failure that is not an interruption runs the manager's
// proxy error handling first. The proxy holds the manager weakly.
class HelperProxy {
 public:
  template <class T>
  using Result = std::expected<T, ipc::Error>;

  HelperProxy(std::shared_ptr<HelperConnection> connection, std::weak_ptr<HelperManager> manager);

  Result<std::optional<std::string>> getVersion(const std::optional<std::string>& configDir);
  Result<void> uninstall();
  // The reply's error, none when the core started.
  Result<std::optional<ipc::ErrorValue>> startTarvonic(const std::string& homeDir,
                                                       const std::string& configPath,
                                                       const std::string& set);
  Result<bool> stopTarvonic();
  Result<bool> reloadTarvonic();
  Result<void> signOut();
  Result<bool> takeOverDNS();
  Result<bool> restoreDNS();

  const std::shared_ptr<HelperConnection>& connection() const { return connection_; }

 private:
  Result<ipc::Value> call(std::string_view sel, std::vector<ipc::Argument> args);
  Result<void> send(std::string_view sel, std::vector<ipc::Argument> args);
  Result<bool> boolCall(std::string_view sel);
  void failed(const HelperConnection::CallError& error);

  std::shared_ptr<HelperConnection> connection_;
  std::weak_ptr<HelperManager> manager_;
};

// What the system's service manager says of the daemon's job. systemd asks no approval, so the
// Linux registry never answers requiresApproval; its fake in the tests does.
class ServiceRegistry {
 public:
  enum class Status { notRegistered, enabled, requiresApproval, notFound };
  virtual ~ServiceRegistry() = default;
  virtual Status statusForLegacyJob(const std::filesystem::path& jobFile) = 0;
  virtual void openSystemSettingsLoginItems() = 0;
};
std::shared_ptr<ServiceRegistry> systemdServiceRegistry();

// How an installation ended, with the message shown when it failed.
struct InstallOutcome {
  enum class Kind { success, noAuthorization, noAdminRights, blessFailed };
  Kind kind = Kind::success;
  int code = 0;  // the installer's exit code, for blessFailed
  // For noAuthorization and noAdminRights: what was missing or who refused, shown after the text.
  std::string detail{};

  // None for success.
  std::optional<std::string> message() const;
  // The command that makes a masked daemon installable again (installer code 9).
  static std::string unmaskCommand();
  friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

// Where the shipped daemon lies and where it goes, and what the installation shows and waits.
struct HelperInstallOptions {
  static constexpr std::string_view kInstallerName = "zyvra-helper-install";
  static constexpr std::string_view kVersionKey = "CFBundleShortVersionString";

  // The shipped daemon, its units, its version sidecar and the installer program.
  std::filesystem::path shippedDir;
  // Prefixed to every installed path; "/" on a real system.
  std::filesystem::path installRoot = "/";
  // The elevator of the installer and of the removal script.
  ScriptRunnerSettings elevation;
  double versionLimit = 3.0;
  apple_extension::LimitTimer limitTimer = apple_extension::defaultLimitTimer();
  std::function<void(double seconds)> sleep = [](double s) { apple_extension::taskSleep(s); };
  std::shared_ptr<apple_extension::AlertPresenter> alerts;
  std::shared_ptr<apple_extension::Clipboard> clipboard;
  std::shared_ptr<ServiceRegistry> registry = systemdServiceRegistry();
  // The install box's texts in the chosen language, by their key in the UI's translation tables;
  // none, or no text for the key, shows the English one.
  std::function<std::optional<std::string>(std::string_view key)> text;

  // The shipped files beside the running executable, installed under "/".
  static HelperInstallOptions standard();
  std::filesystem::path shippedDaemon() const;
  std::filesystem::path versionSidecar() const;
  std::filesystem::path installer() const;
  // A path of the layout under the install root.
  std::filesystem::path installed(std::string_view path) const;
};

// The removal of an installed daemon under `root`, three lines built from the layout's names.
// Throws std::invalid_argument for a root with characters a shell would read.
std::string helperRemovalScript(const std::filesystem::path& root = "/");

// What a manager talks to: the socket, the uid it must be served by, the configuration folder
// sent with each version query, and the time limits.
struct HelperManagerOptions {
  HelperConnection::Options connection;
  std::function<std::optional<std::filesystem::path>()> configFolder;
  ConfigPreparation preparation;
  HelperInstallOptions install;

  // The installed daemon's socket, root, PathUtil's configuration folder.
  static HelperManagerOptions standard();
};

// The application's only client of the daemon. Make instances with std::make_shared: the
// connection's handlers hold the manager weakly. Its own operations run one at a time on its
// serial queue and hand back futures.
class HelperManager : public std::enable_shared_from_this<HelperManager> {
 public:
  explicit HelperManager(HelperManagerOptions options = HelperManagerOptions::standard());
  virtual ~HelperManager();

  // The application's one manager, on the installed daemon's socket.
  static const std::shared_ptr<HelperManager>& shared();
  // The desktop's alerts and clipboard for the installation dialogs of shared(); the shell sets
  // them once, before the first use of shared().
  static void setSharedPresenters(std::shared_ptr<apple_extension::AlertPresenter> alerts,
                                  std::shared_ptr<apple_extension::Clipboard> clipboard);
  // The lookup of the installation dialogs' texts for shared(); set with the presenters.
  static void setSharedTexts(
      std::function<std::optional<std::string>(std::string_view key)> lookup);

  VPNStatus vpnStatus() const;
  // Stores the status, then tells the delegate on this thread, also when it did not change.
  // Writes are delivered one at a time, in the order they are made.
  void setVpnStatus(VPNStatus status);
  // Held weakly.
  void setDelegate(const std::shared_ptr<HelperManagerDelegate>& delegate);
  std::shared_ptr<HelperManagerDelegate> delegate() const;

  // The application's network change notifier, which the shell makes after the manager; it
  // replaces the options' source of the primary interface.
  void setPrimaryInterfaceSource(std::function<std::optional<std::string>()> source);

  // What a queued sequence reports when it ended, on the queue: its error, none on success.
  using Done = std::function<void(std::exception_ptr)>;

  // The tunnel's sequences, one at a time on the serial queue. The queue* forms return at once
  // and answer through `done`, so no thread waits on the queue for them; the plain forms block
  // until their end and throw HelperError (or ConfigPackageError from the preparation).
  // Keys of `config`: "config" (the TOML text), "aesKey", "aesOffset"; non-texts count as absent.
  virtual void queueStart(const std::optional<nlohmann::json>& config, Done done);
  // Without a text the last prepared text is prepared again with the current interface.
  virtual void queueReload(const std::optional<std::string>& config, Done done);
  virtual void queueStop(Done done);
  void startVPN(const std::optional<nlohmann::json>& config);
  void reloadVPN(const std::optional<std::string>& config);
  void stopVPN();
  bool restoreDNS();
  // At its turn: a stop unless the status is off then. Queued behind a start, it waits for that
  // start and stops what it brought up. `done` hears whether a stop ran, and its error.
  void queueStopUnlessOff(std::function<void(bool stopped, std::exception_ptr)> done);
  // At its turn: the DNS restore of a launch, when the daemon is installed. Queued before the
  // first connect can be, so that it never undoes a takeover. Failures are only logged.
  void queueLaunchRestore();

  // Runs `body` with the current status while no status write can come between: a status sent
  // from `body` and the delegate's calls for later writes go out in order.
  void withStatus(const std::function<void(VPNStatus)>& body);

  // ---- Installing, checking and replacing the daemon ----
  // Each blocks its thread; alerts run on the main queue meanwhile.
  virtual HelperStatus getHelperStatus();
  // Asks the installed daemon to remove itself; asks it to exit.
  void uninstallHelper();
  void killHelper();
  // True when the shipped daemon is installed and answering at the end; false after Cancel,
  // Quit, or a job that awaits approval.
  bool checkHelperInstall();
  // False when the person chose Quit.
  bool showInstallHelperAlert();
  InstallOutcome installHelperDaemon();
  // Removes the daemon's job and files with administrator rights, then waits.
  void removeInstallHelper(double waitInterval);
  bool cancelInstallCheck() const;

  // A proxy on the current connection, made first when there is none. Contacts nobody.
  std::shared_ptr<HelperProxy> helperProxy();
  // The version the daemon reports; sends the configuration folder (none when it cannot be
  // built). Fails with helperProxyCreateFailed when the daemon cannot be reached or answers
  // nothing within the call limit.
  std::future<std::optional<std::string>> getHelperVersion();

  // The current connection, or none; for the installer, which drops it after a change.
  std::shared_ptr<HelperConnection> connection() const;
  // Invalidates and forgets the current connection, so that the next request makes a new one.
  void dropConnection();

 protected:
  const std::shared_ptr<dispatch::SerialQueue>& queue() const { return queue_; }
  const HelperManagerOptions& options() const { return options_; }
  // The version query itself, on the calling thread.
  std::optional<std::string> queryHelperVersion();
  // The DNS restore itself, on the queue.
  virtual bool runRestoreDNS();
  // Runs `body` on the queue and reports its end through `done`.
  void queueSequence(std::function<void()> body, Done done);

 private:
  friend class HelperProxy;
  std::shared_ptr<HelperConnection> createConnection();
  // The proxy error handling: the failed connection is dropped, then invalidated.
  void proxyFailed(const std::shared_ptr<HelperConnection>& connection, const ipc::Error& error);
  void connectionInvalidated(const HelperConnection* connection);
  void connectionInterrupted();
  // Off, with the delegate's call, unless the status is off already.
  void turnOffUnlessOff();
  void showApprovalAlert();
  // One prompt and installation: whether another check follows, or the loop stops.
  enum class InstallRound { succeeded, failed, stopped };
  InstallRound installRound();

  // The sequences' bodies, on the queue.
  void runStart(const std::optional<nlohmann::json>& config);
  // Returns once the daemon started the core; every failure throws.
  void startTarvonic(const std::optional<nlohmann::json>& config);
  void runReload(const std::optional<std::string>& config);
  bool reloadTarvonic(const std::string& text);
  void runStop();
  bool stopTarvonic();
  bool takeOverDNS();
  // The takeover after a start or reload: on when it threw or was true; false is the caller's.
  bool takeOverKeepingOn(std::string_view routine);
  std::shared_ptr<HelperProxy> requireProxy();
  std::filesystem::path prepare(const std::string& text);
  // Waits for a queued sequence; throws its error.
  static void waitFor(const std::function<void(Done)>& queued);

  const HelperManagerOptions options_;
  const std::shared_ptr<dispatch::SerialQueue> queue_;

  mutable std::mutex mutex_;  // the fields below
  VPNStatus status_ = VPNStatus::off;
  std::weak_ptr<HelperManagerDelegate> delegate_;
  std::shared_ptr<HelperConnection> connection_;
  std::optional<std::string> configCryptoKey_;
  std::optional<std::string> configCryptoOffset_;
  std::optional<std::string> lastPreparedText_;
  std::function<std::optional<std::string>()> primaryInterface_;
  bool cancelInstallCheck_ = false;
  // Held across a status write and its delegate call; the delegate may write again.
  std::recursive_mutex statusWrites_;
};

}  // namespace zyvra
