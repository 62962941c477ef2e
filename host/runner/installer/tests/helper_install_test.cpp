// The daemon's installation: the version check against a scripted daemon, the install loop with
// a fake elevator, the installer as root in an install root of the test's, and the removal.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <AppleExtension/application.hpp>
#include <Dispatch/main_queue.hpp>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <zyvra/ipc/helper_protocol.hpp>
#include <zyvra/ipc/server.hpp>

#include "fake_alert_presenter.hpp"
#include "fake_clipboard.hpp"
#include "support.hpp"
#include "support/busy_pool.hpp"
#include "support/helper_manager_test_support.hpp"

namespace zyvra::testing {
namespace {

using namespace std::chrono_literals;
using ipc::testing::slurp;
using ipc::testing::TempDir;
namespace fs = std::filesystem;
namespace ae = apple_extension;
namespace sel = ipc::selector;

// ScriptedAlerts tells the install prompt from other alerts by comparing the message with this
// text character for character. A prompt worded differently, such as a translated one, counts as
// an ordinary alert and gets `otherButton`.
constexpr std::string_view kPrompt =
    "Zyvra needs to install/update a helper tool with administrator privileges, otherwise Zyvra "
    "won't be able to accelerate.";

// The stream is a temporary, so the file is flushed and closed before its permissions are set.
// They are set explicitly because the umask would otherwise decide the mode of a new file, and the
// scripts in bin() must be executable.
void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  fs::permissions(path, perms);
}

// A manager with nothing of the shell's.
class InstallingManager final : public HelperManager {
 public:
  using HelperManager::HelperManager;
  bool runRestoreDNS() override { return false; }
};

// Ending the application is counted instead of carried out, so Quit can be tested in-process. The
// counter is atomic because checks run on a worker thread while the test reads it.
class RecordingApplication : public ae::Application {
 public:
  void terminate() override { ++terminations; }
  void activeApp() override {}
  std::atomic<int> terminations{0};
};

class FakeRegistry : public ServiceRegistry {
 public:
  // With `enabled` the registry raises no objection, so the status depends on the files and the
  // version query. The approval test changes it before it makes its manager.
  Status answer = Status::enabled;
  std::atomic<int> settingsOpened{0};
  Status statusForLegacyJob(const fs::path&) override { return answer; }
  void openSystemSettingsLoginItems() override { ++settingsOpened; }
};

// Answers the install prompt from a list (Install when it runs out) and every other alert with
// its first button.
class ScriptedAlerts : public ae::testing_support::FakeAlertPresenter {
 public:
  // The values are button positions in the install box, which shows Install, Quit and Cancel in
  // that order. Reordering the buttons would change what each scripted answer means.
  enum Answer : std::size_t { install = 0, quit = 1, cancel = 2 };
  explicit ScriptedAlerts(std::deque<Answer> prompts = {}) : prompts_(std::move(prompts)) {
    // The callback captures `this`, so the object has to stay at its address; the fixture holds it
    // through a shared_ptr.
    choose = [this](const ae::Alert& alert) -> std::size_t {
      // `otherButton` is read before the lock is taken, so a test sets it before it starts a
      // check.
      if (alert.messageText != kPrompt) return otherButton;
      std::lock_guard lock(mutex_);
      // A failed attempt leads to a new prompt, so a script for a failing elevator has to end in
      // Cancel or Quit. With {install, cancel} the first prompt starts an attempt, the error alert
      // gets `otherButton`, and the second prompt ends the loop. Without that last answer Install
      // would be chosen again and again.
      if (prompts_.empty()) return install;
      const auto answer = prompts_.front();
      prompts_.pop_front();
      return answer;
    };
  }
  std::size_t otherButton = 0;
  // The long prompt is shortened to "<prompt>", so an expected sequence such as prompt, error,
  // prompt can be compared as a short list, in the order shown.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& a : shown())
      out.push_back(a.messageText == kPrompt ? "<prompt>" : a.messageText);
    return out;
  }

 private:
  std::mutex mutex_;
  std::deque<Answer> prompts_;
};

// Everything on disk lives in one temporary folder: shipped() is the source of an installation,
// root() its target, bin() holds the fake tools and run/ the socket. Members such as `alerts_` may
// be replaced during a test, but a manager sees the new object only if options() is called
// afterwards.
class HelperInstallTest : public ::testing::Test {
 protected:
  // RefusedSources calls this again for each of its cases. fs::copy_file throws when the target
  // exists, so shipped() must have been removed before a second call; the files in bin() are
  // simply overwritten.
  void SetUp() override {
    logger_kit::LoggerKit::shared().setDelegate(logger_);
    ae::Application::setShared(application_);
    writeFile(shipped() / "com.zyvra.zyvra-mac.Helper.info.json",
              R"({"CFBundleShortVersionString": "11.0"})");
    // The mode is 0700 on purpose: the installed copy is expected to be 0755, which shows that the
    // installer sets the mode itself instead of copying it.
    writeFile(shipped() / "com.zyvra.zyvra-mac.Helper", "#!/bin/sh\nexit 0\n", fs::perms(0700));
    fs::copy_file(fs::path(DAEMON_UNITS) / "com.zyvra.zyvra-mac.Helper.socket",
                  shipped() / "com.zyvra.zyvra-mac.Helper.socket");
    fs::copy_file(fs::path(DAEMON_UNITS) / "com.zyvra.zyvra-mac.Helper.service",
                  shipped() / "com.zyvra.zyvra-mac.Helper.service");
    fs::copy_file(HELPER_INSTALLER, shipped() / "zyvra-helper-install");
    // The elevator: a number in its mode file is its exit code; "run" runs the program as the
    // caller, with the recording systemctl first on PATH and the caller's uid as pkexec gives it.
    writeFile(bin() / "pkexec",
              "#!/bin/sh\nmode=$(cat \"$(dirname \"$0\")/mode\")\n"
              "case \"$mode\" in run) ;; *) exit \"$mode\";; esac\n"
              "PATH=\"$(dirname \"$0\"):$PATH\" PKEXEC_UID=$(cat \"$(dirname \"$0\")/uid\") "
              "exec \"$@\"\n",
              fs::perms(0755));
    // Each call adds its arguments as one line to systemctl.log, so a missing log means systemctl
    // never ran. A file named systemctl.fail beside the script turns the exit code into 1, after
    // the call has been logged.
    writeFile(bin() / "systemctl",
              "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/systemctl.log\"\n"
              "[ -e \"$(dirname \"$0\")/systemctl.fail\" ] && exit 1\nexit 0\n",
              fs::perms(0755));
    elevatorMode("run");
    // The elevator script hands this number on as PKEXEC_UID, and it is what the installer is
    // expected to write to the list of allowed uids.
    writeFile(bin() / "uid", "4242\n");
  }
  void TearDown() override {
    // The server stops first, while the shared logger and application are still in place.
    // GoogleTest also runs TearDown after a SetUp that skipped, when `server_` is still null;
    // reset() does nothing then.
    server_.reset();
    ae::Application::setShared(nullptr);
    logger_kit::LoggerKit::shared().setDelegate(nullptr);
  }

  fs::path shipped() const { return dir_.path() / "shipped"; }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path socketPath() const { return dir_.path() / "run" / "helper.sock"; }
  // The leading slash has to go, because joining a path with an absolute one discards the left
  // side: root() / "/etc/x" would be the machine's own /etc/x. With relative_path() the result is
  // root()/etc/x.
  fs::path installed(std::string_view path) const {
    return root() / fs::path(path).relative_path();
  }
  // The elevator script reads the mode file at each run, so a change also applies to managers that
  // already exist.
  void elevatorMode(const std::string& mode) { writeFile(bin() / "mode", mode + "\n"); }
  std::string systemctlLog() const { return slurp(bin() / "systemctl.log"); }

  // ASSERT_TRUE returns from this function alone. If the server doesn't start, the failure is
  // recorded but the calling test goes on without one.
  void startServer() {
    ipc::ServerOptions options;
    options.socket_path = socketPath();
    // This list belongs to the test's server and is separate from the one the installer writes
    // under root().
    options.allowed_uids_path = dir_.path() / "allowed-uids";
    options.use_activation = false;
    auto server = ipc::Server::start(options, daemon_);
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }

  // The alerts, clipboard and registry are taken as they are at the time of the call. A test that
  // replaces one of them must do so first, or the manager keeps using the old one while the test
  // looks at the new.
  HelperManagerOptions options() {
    HelperManagerOptions o;
    o.connection.socketPath = socketPath();
    // The server runs inside the test process, so its uid is the test's own, whether that is root
    // or not.
    o.connection.serverUid = ::geteuid();
    o.connection.connectLimit = 2s;
    o.install.shippedDir = shipped();
    o.install.installRoot = root();
    o.install.elevation.elevator = (bin() / "pkexec").string();
    o.install.elevation.timeout = 60s;
    // A wait is recorded instead of slept, so tests can check its length without spending the
    // time. The lock is needed because the manager may call this on the worker thread. The
    // callback uses the fixture, so a manager must not outlive it.
    o.install.sleep = [this](double s) {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(s);
    };
    o.install.alerts = alerts_;
    o.install.clipboard = clipboard_;
    o.install.registry = registry_;
    return o;
  }
  std::shared_ptr<InstallingManager> makeManager() {
    return std::make_shared<InstallingManager>(options());
  }

  // Runs `work` off the main thread while this one serves the main queue, as the shell does.
  template <class F>
  auto onWorker(F work) {
    // std::launch::async is required: a deferred task would start only at get(), and wait_for(0s)
    // would report `deferred`, never `ready`, so the drain below would run to its limit.
    auto future = std::async(std::launch::async, std::move(work));
    // The condition only polls the future, so this thread stays free to run what the work posts to
    // the main queue. After 60 s the drain gives up and the next line records a failure.
    dispatch::mainQueue()->drainUntil(
        [&] { return future.wait_for(0s) == std::future_status::ready; }, 60s);
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "the work did not end";
    // get() also rethrows an exception from the work. If the work has not ended, it still blocks
    // here after the failure was recorded.
    return future.get();
  }

  std::vector<double> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // The whole message has to match, but neither its position nor how often it was logged is
  // checked.
  bool logged(const std::string& message) const {
    for (const auto& m : logger_->messages()) {
      if (m == message) return true;
    }
    return false;
  }
  std::vector<std::string> selectors() const {
    std::vector<std::string> out;
    for (const auto& c : daemon_.calls()) out.push_back(c.sel);
    return out;
  }

  // Members are destroyed in reverse order, so the folder outlives the server whose socket is in
  // it.
  TempDir dir_;
  // Declared before `server_`, which is started against it, so that the daemon is still there
  // while the server is destroyed.
  ScriptedDaemon daemon_;
  std::unique_ptr<ipc::Server> server_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingApplication> application_ = std::make_shared<RecordingApplication>();
  // The default script cancels the first prompt, so a test that sets no answers of its own does
  // not start an installation.
  std::shared_ptr<ScriptedAlerts> alerts_ =
      std::make_shared<ScriptedAlerts>(std::deque{ScriptedAlerts::cancel});
  std::shared_ptr<ae::testing_support::FakeClipboard> clipboard_ =
      std::make_shared<ae::testing_support::FakeClipboard>();
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  // Guards `sleeps_`, which the worker thread may append to while the test reads.
  std::mutex mutex_;
  std::vector<double> sleeps_;
};

// ---- The version check ----

// Each installed version against the shipped "11.0": the status, and what the check then sends
// before the prompt, which is answered Cancel.
TEST_F(HelperInstallTest, InstalledVersionsAgainstTheShippedOne) {
  const struct {
    std::optional<std::string> version;
    // The flag is true for "9.6" and "10" only, and picks uninstall over sign-out. The cases
    // follow a reading of the whole text as a decimal number of at least 9.6: "9.10" counts as 9.1
    // and is too low, while "9.6.1" and " 9.6" are not taken as numbers at all.
    HelperStatus status;
    std::vector<std::string> frames;  // after the version query
  } cases[] = {
      {"11.0", HelperStatus::installed(), {}},
      {"9.6", {HelperStatus::Kind::needUpdate, true}, {std::string(sel::kUninstall)}},
      {"10", {HelperStatus::Kind::needUpdate, true}, {std::string(sel::kUninstall)}},
      {"9.5", {HelperStatus::Kind::needUpdate, false}, {std::string(sel::kSignOut)}},
      {"9.10", {HelperStatus::Kind::needUpdate, false}, {std::string(sel::kSignOut)}},
      {"9.6.1", {HelperStatus::Kind::needUpdate, false}, {std::string(sel::kSignOut)}},
      {" 9.6", {HelperStatus::Kind::needUpdate, false}, {std::string(sel::kSignOut)}},
      {std::nullopt, {HelperStatus::Kind::needUpdate, false}, {std::string(sel::kSignOut)}},
  };
  startServer();
  // The content is irrelevant; the file only has to exist, because without it the status is
  // notFound and the daemon is not asked.
  writeFile(installed(ipc::kHelperExecutablePath), "old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("<none>"));
    // A missing version is scripted as an empty value. It is logged as empty text, hence the two
    // spaces in "Helper version  require version 11.0" below.
    daemon_.script(std::string(sel::kGetVersion),
                   c.version ? ipc::Value{*c.version} : ipc::Value{});
    // The daemon's record grows over all cases, so each case counts from here. It adds one version
    // query for getHelperStatus(), one for checkHelperInstall(), and at most one further call.
    const auto before = daemon_.calls().size();
    auto manager = makeManager();
    EXPECT_EQ(manager->getHelperStatus(), c.status);

    // New alerts go in before options() is called, so that the count at the end covers this check
    // alone and the used-up Cancel of the previous case is replaced.
    alerts_ = std::make_shared<ScriptedAlerts>(std::deque{ScriptedAlerts::cancel});
    auto o = options();
    auto checking = std::make_shared<InstallingManager>(o);
    const bool installed = onWorker([&] { return checking->checkHelperInstall(); });
    EXPECT_EQ(installed, c.status.kind == HelperStatus::Kind::installed);
    if (!c.frames.empty()) {
      // The uninstall or sign-out call may reach the daemon after the check has returned, so the
      // test waits for it. The number is a total: with 2 calls recorded before the case, it waits
      // for the fifth.
      ASSERT_TRUE(daemon_.waitForCalls(before + 3));
    }
    auto all = selectors();
    // Skips the two version queries of this case. With `before` at 2, the calls from index 4 on
    // remain, which is the single uninstall or sign-out, or nothing when the version is current.
    std::vector<std::string> frames(all.begin() + static_cast<long>(before) + 2, all.end());
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(alerts_->texts().size(), installed ? 0u : 1u) << "installed asks nothing";
  }
  EXPECT_TRUE(logged("Helper version 9.6 require version 11.0"));
  EXPECT_TRUE(logged("Helper version  require version 11.0"));
  EXPECT_TRUE(logged("Helper need update, uninstall older"));
  EXPECT_TRUE(logged("Helper need update, kill older"));
  EXPECT_TRUE(logged("User refused to install privileges helper"));
  EXPECT_EQ(application_->terminations, 0);
}

// Without a shipped version or an installed daemon nobody is asked.
TEST_F(HelperInstallTest, NothingToCompareIsNotFoundWithoutAFrame) {
  startServer();
  daemon_.script(std::string(sel::kGetVersion), std::string("11.0"));
  auto manager = makeManager();
  // The daemon would answer with the right version and the registry says `enabled`, so the missing
  // file alone decides this result.
  EXPECT_EQ(manager->getHelperStatus().kind, HelperStatus::Kind::notFound) << "none installed";

  writeFile(installed(ipc::kHelperExecutablePath), "old");
  // In turn: an empty file, an object without the version, a version that is a number instead of a
  // string, and valid JSON that is no object.
  for (const std::string sidecar : {"", "{}", R"({"CFBundleShortVersionString": 11})", "[1]"}) {
    writeFile(shipped() / "com.zyvra.zyvra-mac.Helper.info.json", sidecar);
    EXPECT_EQ(manager->getHelperStatus().kind, HelperStatus::Kind::notFound) << sidecar;
  }
  // Not even a connection was opened, so these cases are settled before the daemon is contacted.
  EXPECT_EQ(daemon_.accepted(), 0);
  EXPECT_TRUE(logged("Check helper status failed: notFound"));
}

// A daemon that never answers: the query is raced against 3.0 s; when that limit passes the
// check reports notFound.
TEST_F(HelperInstallTest, SilentDaemonTimesOut) {
  startServer();
  daemon_.hold(std::string(sel::kGetVersion));
  writeFile(installed(ipc::kHelperExecutablePath), "old");
  auto o = options();
  std::promise<dispatch::Nanoseconds> limit;
  // Replaces the real timer, so the test need not wait three seconds. The limit expires only after
  // the query has reached the daemon, which rules out passing because nothing was sent. A promise
  // accepts one value, so this manager may start the timer only once.
  o.install.limitTimer = [&](dispatch::Nanoseconds wait, std::function<void()> expire) {
    ASSERT_TRUE(daemon_.waitForCalls(1));  // the query is out and unanswered
    limit.set_value(wait);
    expire();
  };
  auto manager = std::make_shared<InstallingManager>(o);
  EXPECT_EQ(manager->getHelperStatus().kind, HelperStatus::Kind::notFound);
  EXPECT_EQ(limit.get_future().get(), dispatch::Nanoseconds(3'000'000'000));
  EXPECT_TRUE(logged("Check helper timeout: 3.0"));
  // The held query is answered only after the result has been checked, so this matching version
  // cannot have affected it.
  daemon_.release(std::string("11.0"));
}

// Every pool thread held by other work (two on a two-core machine): the version query still
// reaches the answering daemon in time, so an installed, current daemon is never offered for
// installation.
TEST_F(HelperInstallTest, AFullPoolDoesNotStarveTheVersionQuery) {
  startServer();
  daemon_.script(std::string(sel::kGetVersion), std::string("11.0"));
  writeFile(shipped() / "com.zyvra.zyvra-mac.Helper.info.json",
            R"({"CFBundleShortVersionString": "11.0"})");
  writeFile(installed(ipc::kHelperExecutablePath), "old");
  BusyPool pool;
  // Without a full pool the test would pass for the wrong reason, so it stops here.
  ASSERT_TRUE(pool.full()) << "the pool was not filled";
  auto o = options();
  // The limit passes once the query has reached the daemon, or after ten seconds without it.
  std::thread limit;
  o.install.limitTimer = [this, &limit](dispatch::Nanoseconds, std::function<void()> expire) {
    limit = std::thread([this, expire] {
      // The result is ignored on purpose: if no query arrives, the limit still expires and the
      // status below is not `installed`. Otherwise the 200 ms leave the answer time to come back.
      daemon_.waitForCalls(1);
      std::this_thread::sleep_for(200ms);
      expire();
    });
  };
  auto manager = std::make_shared<InstallingManager>(o);
  // This must not be an ASSERT: returning early would destroy a `limit` thread that is still
  // joinable, which ends the whole process.
  EXPECT_EQ(manager->getHelperStatus().kind, HelperStatus::Kind::installed);
  // The thread uses the fixture's daemon and must end before the fixture does. It is not joinable
  // if the manager never asked for a timer.
  if (limit.joinable()) limit.join();
}

// ---- The install loop ----

// Install, then the elevator's or the installer's answer, its message, and the next prompt
// answered Cancel; Quit and Cancel end the loop without an attempt.
TEST_F(HelperInstallTest, InstallLoop) {
  const std::string nine =
      "Zyvra Helper is disabled by other process. Please run \"sudo "
      "systemctl unmask com.zyvra.zyvra-mac.Helper.socket "
      "com.zyvra.zyvra-mac.Helper.service\" in your terminal. The command "
      "has been copied to your pasteboard";
  // 126 and 127 are pkexec's own codes, for a dismissed dialog and a refused authorization. The
  // codes from 2 to 10 stand for the installer's, which pkexec passes on. Here the fake elevator
  // returns each of them directly and the installer never runs.
  const struct {
    std::string name;
    std::deque<ScriptedAlerts::Answer> prompts;
    std::string elevator;  // a mode, or "missing"
    std::vector<std::string> shown;
    // Empty means that the log is not checked for this case.
    std::string log;
  } cases[] = {
      {"cancel", {ScriptedAlerts::cancel}, "0", {"<prompt>"}, ""},
      {"quit", {ScriptedAlerts::quit}, "0", {"<prompt>"}, ""},
      {"missing",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "missing",
       {"<prompt>",
        "Failed to create authorization! %E is not installed (Debian package \"pkexec\": sudo "
        "apt-get install pkexec).",
        "<prompt>"},
       "Authorization failed: %E is not installed (Debian package \"pkexec\": sudo apt-get "
       "install pkexec)."},
      {"relative",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "relative",
       {"<prompt>",
        "Failed to create authorization! The elevator \"pkexec\" is not an absolute path.",
        "<prompt>"},
       ""},
      {"126",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "126",
       {"<prompt>", "Failed to get admin authorization! The authentication dialog was dismissed.",
        "<prompt>"},
       "Couldn't obtain admin privileges: 126 The authentication dialog was dismissed."},
      {"127",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "127",
       {"<prompt>",
        "Failed to get admin authorization! %E was not authorized: the polkit agent refused, or "
        "no polkit authentication agent is running in this session.",
        "<prompt>"},
       ""},
      {"2",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "2",
       {"<prompt>", "blessError: kSMErrorInternalFailure", "<prompt>"},
       "Bless Error: the installer ended with code 2"},
      {"3",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "3",
       {"<prompt>", "blessError: kSMErrorInvalidSignature", "<prompt>"},
       ""},
      {"4",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "4",
       {"<prompt>", "blessError: kSMErrorAuthorizationFailure", "<prompt>"},
       ""},
      {"5",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "5",
       {"<prompt>", "blessError: kSMErrorToolNotValid", "<prompt>"},
       ""},
      {"6",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "6",
       {"<prompt>", "blessError: kSMErrorJobNotFound", "<prompt>"},
       ""},
      {"7",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "7",
       {"<prompt>", "blessError: kSMErrorServiceUnavailable", "<prompt>"},
       ""},
      {"8",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "8",
       {"<prompt>", "bless unknown error:8", "<prompt>"},
       ""},
      {"9",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "9",
       {"<prompt>", nine, "<prompt>"},
       ""},
      {"10",
       {ScriptedAlerts::install, ScriptedAlerts::cancel},
       "10",
       {"<prompt>", "blessError: kSMErrorInvalidPlist", "<prompt>"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alerts_ = std::make_shared<ScriptedAlerts>(c.prompts);
    clipboard_ = std::make_shared<ae::testing_support::FakeClipboard>();
    // The application is shared by all cases and its counter is never reset, so only the
    // difference belongs to this case.
    const int terminationsBefore = application_->terminations;
    auto o = options();
    if (c.elevator == "relative") {
      o.install.elevation.elevator = "pkexec";  // never looked up in PATH
    } else if (c.elevator == "missing") {
      // Absolute, unlike the "relative" case, but nothing exists there, so the two cases reach
      // different messages.
      o.install.elevation.elevator = (dir_.path() / "no-such-elevator").string();
    } else {
      elevatorMode(c.elevator);
    }
    auto manager = std::make_shared<InstallingManager>(o);
    EXPECT_FALSE(onWorker([&] { return manager->checkHelperInstall(); }));
    // %E stands for the elevator's path, which the message names.
    const auto named = [&](std::string text) {
      if (auto at = text.find("%E"); at != std::string::npos) {
        text.replace(at, 2, o.install.elevation.elevator);
      }
      return text;
    };
    std::vector<std::string> shown;
    for (const auto& text : c.shown) shown.push_back(named(text));
    EXPECT_EQ(alerts_->texts(), shown);
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(named(c.log)));
    }
    EXPECT_EQ(application_->terminations - terminationsBefore, c.name == "quit" ? 1 : 0);
    // The command to unmask the units is copied for code 9 alone; in every other case the
    // clipboard must stay untouched.
    EXPECT_EQ(clipboard_->string(),
              c.name == "9" ? std::optional(InstallOutcome::unmaskCommand()) : std::nullopt);
    // Apart from "quit", each case ends with Cancel as its last answer, and that is what the
    // manager remembers. Quit does not count as a cancelled check.
    EXPECT_EQ(manager->cancelInstallCheck(), c.name != "quit");
  }
  EXPECT_FALSE(fs::exists(installed(ipc::kHelperExecutablePath))) << "nothing was installed";
}

// Cancel is remembered only until the next answer: a later check prompts again, and Install
// clears it.
TEST_F(HelperInstallTest, CancelThenALaterCheckPromptsAgain) {
  // The first check uses up one answer. The second takes the other two: Install, which fails with
  // 126 and shows its error, then Cancel at the next prompt. That gives the four texts expected
  // below.
  alerts_ = std::make_shared<ScriptedAlerts>(
      std::deque{ScriptedAlerts::cancel, ScriptedAlerts::install, ScriptedAlerts::cancel});
  elevatorMode("126");
  auto manager = makeManager();
  EXPECT_FALSE(onWorker([&] { return manager->checkHelperInstall(); }));
  EXPECT_TRUE(manager->cancelInstallCheck());
  EXPECT_FALSE(fs::exists(bin() / "systemctl.log"));
  EXPECT_FALSE(onWorker([&] { return manager->checkHelperInstall(); }));
  EXPECT_EQ(alerts_->texts(),
            (std::vector<std::string>{
                "<prompt>", "<prompt>",
                "Failed to get admin authorization! The authentication dialog was dismissed.",
                "<prompt>"}));
}

// The box speaks the chosen language where the lookup has a text, English where it has none.
TEST_F(HelperInstallTest, TheInstallBoxTakesItsTextsFromTheLookup) {
  // std::less<> lets find() take the string_view key directly. There is no entry for the Quit
  // button, which therefore keeps its English text in the expected buttons.
  const std::map<std::string, std::string, std::less<>> russian = {
      {"helperInstallPrompt", "Установить помощника?"},
      {"install", "Установить"},
      {"cancel", "Отмена"}};
  alerts_ = std::make_shared<ScriptedAlerts>();
  alerts_->otherButton = ScriptedAlerts::cancel;  // the translated prompt is no English one
  auto o = options();
  o.install.text = [&russian](std::string_view key) -> std::optional<std::string> {
    const auto found = russian.find(key);
    if (found == russian.end()) return std::nullopt;
    return found->second;
  };
  auto manager = std::make_shared<InstallingManager>(o);
  EXPECT_FALSE(onWorker([&] { return manager->checkHelperInstall(); }));
  const auto shown = alerts_->shown();
  ASSERT_FALSE(shown.empty());
  const auto& box = shown.front();
  EXPECT_EQ(box.messageText, "Установить помощника?");
  EXPECT_EQ(box.buttons, (std::vector<std::string>{"Установить", "Quit", "Отмена"}));
}

// ---- The installer, as root in the test's install root ----

class HelperInstallRootTest : public HelperInstallTest {
 protected:
  // The skip returns before the base SetUp, so no files are made, and GoogleTest then leaves out
  // the test body.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installer needs root";
    HelperInstallTest::SetUp();
  }
};

TEST_F(HelperInstallRootTest, SuccessInstallsDropsTheConnectionAndChecksAgain) {
  startServer();
  // The server already runs and reports the shipped version, so the check after the installation
  // finds a current daemon, although the installed file is only a shell script.
  daemon_.script(std::string(sel::kGetVersion), std::string("11.0"));
  alerts_ = std::make_shared<ScriptedAlerts>(std::deque{ScriptedAlerts::install});
  auto manager = makeManager();
  // Keeps hold of the old connection, so that it can still be asked for its state after the
  // manager has dropped it.
  const auto before = manager->helperProxy()->connection();
  EXPECT_TRUE(onWorker([&] { return manager->checkHelperInstall(); }));
  EXPECT_EQ(alerts_->texts(), std::vector<std::string>{"<prompt>"});
  EXPECT_TRUE(before->isInvalidated()) << "the installation drops the connection";
  EXPECT_TRUE(logged("com.zyvra.zyvra-mac.Helper installed successfully"));
  EXPECT_TRUE(logged("Helper is installed"));

  const struct {
    std::string_view path;
    unsigned mode;
    std::string source;
  } files[] = {
      {ipc::kHelperExecutablePath, 0755, "com.zyvra.zyvra-mac.Helper"},
      {ipc::kSocketUnitPath, 0644, "com.zyvra.zyvra-mac.Helper.socket"},
      {ipc::kServiceUnitPath, 0644, "com.zyvra.zyvra-mac.Helper.service"},
      {ipc::kAllowedUidsPath, 0644, ""},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    // lstat does not follow links, so a symlink to a regular file would fail the S_ISREG check.
    struct stat st {};
    ASSERT_EQ(::lstat(installed(f.path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so equality
    // with 0755 or 0644 also shows that none of those is set.
    EXPECT_EQ(st.st_mode & 07777, f.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    if (!f.source.empty()) {
      EXPECT_EQ(slurp(installed(f.path)), slurp(shipped() / f.source));
    }
  }
  EXPECT_EQ(slurp(installed(ipc::kAllowedUidsPath)), "4242\n");
  // Inside the install root alone, and the service too, so that it runs at boot.
  EXPECT_EQ(systemctlLog(), "--root=" + root().string() +
                                " enable com.zyvra.zyvra-mac.Helper.socket"
                                " com.zyvra.zyvra-mac.Helper.service\n");

  // A second installation keeps the uids there and adds none twice.
  writeFile(installed(ipc::kAllowedUidsPath), "1000\n4242\n");
  EXPECT_EQ(manager->installHelperDaemon(), InstallOutcome{});
  EXPECT_EQ(slurp(installed(ipc::kAllowedUidsPath)), "1000\n4242\n");
  writeFile(bin() / "uid", "7\n");
  EXPECT_EQ(manager->installHelperDaemon(), InstallOutcome{});
  EXPECT_EQ(slurp(installed(ipc::kAllowedUidsPath)), "1000\n4242\n7\n");

  // The removal leaves none of it.
  manager->removeInstallHelper(3.0);
  for (const auto& f : files) {
    EXPECT_FALSE(fs::exists(installed(f.path))) << f.path;
  }
  // Only the end is compared, because the log still holds the lines of the three installations.
  EXPECT_TRUE(systemctlLog().ends_with(
      "disable --now com.zyvra.zyvra-mac.Helper.socket com.zyvra.zyvra-mac.Helper.service\n"));
  EXPECT_EQ(sleeps(), std::vector<double>{3.0});
}

// The real systemctl, in the install root alone: the service is enabled for the boot (so that
// a crash's DNS is repaired), the socket for its sockets, and nothing of the machine's manager
// is asked. The installed service is hardened as a root network daemon should be.
TEST_F(HelperInstallRootTest, TheInstalledServiceStartsAtBootAndIsHardened) {
  if (!fs::exists("/usr/bin/systemctl")) GTEST_SKIP() << "no systemctl here";
  // The elevator puts bin() first on PATH, so with the fake gone the lookup goes on to the
  // system's own systemctl.
  fs::remove(bin() / "systemctl");  // the real one from here on
  auto manager = makeManager();
  ASSERT_EQ(manager->installHelperDaemon(), InstallOutcome{});
  const auto wants = [&](std::string_view target, std::string_view unit) {
    // Enabling a unit creates a link in the target's .wants folder. is_symlink looks at the link
    // itself, so it does not matter whether its target resolves outside the install root.
    return fs::is_symlink(installed("/etc/systemd/system") / target / unit);
  };
  EXPECT_TRUE(wants("multi-user.target.wants", "com.zyvra.zyvra-mac.Helper.service"));
  EXPECT_TRUE(wants("sockets.target.wants", "com.zyvra.zyvra-mac.Helper.socket"));

  // A skip here leaves out only the exposure score; the links have been checked by now.
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze here";
  ipc::testing::Child analyze({"systemd-analyze", "security", "--offline=yes",
                               "--root=" + root().string(), "com.zyvra.zyvra-mac.Helper.service"},
                              dir_.path() / "analyze.out");
  ASSERT_TRUE(analyze.wait(60s).has_value());
  const auto report = analyze.output();
  const auto at = report.find("Overall exposure level for com.zyvra.zyvra-mac.Helper.service: ");
  ASSERT_NE(at, std::string::npos) << report;
  // Reads the number after the first ": " behind the heading. From "...Helper.service: 4.2 OK",
  // stod takes 4.2 and stops at the space. The scale runs from 0 to 10, and lower means less
  // exposed.
  const double exposure = std::stod(report.substr(report.find(": ", at) + 2));
  EXPECT_LE(exposure, 5.0) << report;
}

// What the installer refuses, with its code, and that it then installs nothing.
TEST_F(HelperInstallRootTest, RefusedSources) {
  const auto daemon = shipped() / "com.zyvra.zyvra-mac.Helper";
  const auto socketUnit = shipped() / "com.zyvra.zyvra-mac.Helper.socket";
  // A bad daemon file gives 5, a missing or linked unit 6, wrong unit content 10, a masked unit 9
  // and a failing systemctl 7. The last case has to stay last: it is the one that writes
  // systemctl.log, which is not removed between cases and which the others expect to be absent.
  const struct {
    std::string name;
    std::function<void()> arrange;
    int code;
  } cases[] = {
      {"symlinked daemon",
       [&] {
         fs::rename(daemon, dir_.path() / "real-daemon");
         fs::create_symlink(dir_.path() / "real-daemon", daemon);
       },
       5},
      {"no daemon", [&] { fs::remove(daemon); }, 5},
      {"daemon is a folder",
       [&] {
         fs::remove(daemon);
         fs::create_directory(daemon);
       },
       5},
      {"no socket unit", [&] { fs::remove(socketUnit); }, 6},
      {"symlinked unit",
       [&] {
         fs::rename(socketUnit, dir_.path() / "real.socket");
         fs::create_symlink(dir_.path() / "real.socket", socketUnit);
       },
       6},
      {"not a unit", [&] { writeFile(socketUnit, "[Service]\n"); }, 10},
      {"masked socket",
       [&] {
         fs::create_directories(installed("/etc/systemd/system"));
         // A unit that is a link to /dev/null is what systemd calls masked. The later case puts
         // such a link under /run, where a mask lasts only until the next boot, and masks the
         // service alone.
         fs::create_symlink("/dev/null", installed(ipc::kSocketUnitPath));
       },
       9},
      {"masked service at run time",
       [&] {
         fs::create_directories(root() / "run/systemd/system");
         fs::create_symlink("/dev/null",
                            root() / "run/systemd/system/com.zyvra.zyvra-mac.Helper.service");
       },
       9},
      {"systemctl fails", [&] { writeFile(bin() / "systemctl.fail", ""); }, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh sources and an empty install root, since `arrange` damages one
    // or the other. Removing systemctl.fail does no harm when it is not there.
    fs::remove_all(shipped());
    fs::remove_all(root());
    fs::remove(bin() / "systemctl.fail");
    HelperInstallTest::SetUp();
    c.arrange();
    auto manager = makeManager();
    EXPECT_EQ(manager->installHelperDaemon(),
              (InstallOutcome{InstallOutcome::Kind::blessFailed, c.code}));
    // Code 7 comes from systemctl itself, so by then it has run and left a log. The other refusals
    // come before the daemon is copied and before systemctl is called.
    if (c.code != 7) {
      EXPECT_FALSE(fs::exists(installed(ipc::kHelperExecutablePath)));
      EXPECT_FALSE(fs::exists(bin() / "systemctl.log"));
    }
  }
  EXPECT_TRUE(logged("Bless Error: the unit com.zyvra.zyvra-mac.Helper.socket is masked"));
}

// ---- Removal and the approval alert ----

TEST(HelperRemovalScriptTest, ThreeLinesOfTheLayoutsPaths) {
  // The "|| true" lets the script go on to remove the files even when the units cannot be
  // disabled, for example because they are not there.
  EXPECT_EQ(helperRemovalScript(),
            "systemctl disable --now com.zyvra.zyvra-mac.Helper.socket "
            "com.zyvra.zyvra-mac.Helper.service || true\n"
            "rm -f /etc/systemd/system/com.zyvra.zyvra-mac.Helper.socket "
            "/etc/systemd/system/com.zyvra.zyvra-mac.Helper.service\n"
            "rm -f /usr/local/libexec/zyvra/com.zyvra.zyvra-mac.Helper "
            "/etc/com.zyvra.zyvra-mac.Helper/allowed-uids");
  // The root becomes part of a shell script, so a path with a space, a substitution, a semicolon
  // or a quote is refused with an exception instead of being quoted.
  for (const std::string root : {"/tmp/a b", "/tmp/$(x)", "/tmp/a;b", "/tmp/'"}) {
    EXPECT_THROW(helperRemovalScript(root), std::invalid_argument) << root;
  }
}

// systemd asks no approval; the path stays reachable through a registry that does.
TEST_F(HelperInstallTest, ApprovalAlertGivesFalseForBothButtons) {
  EXPECT_NE(systemdServiceRegistry()->statusForLegacyJob(installed(ipc::kServiceUnitPath)),
            ServiceRegistry::Status::requiresApproval);
  registry_->answer = ServiceRegistry::Status::requiresApproval;
  writeFile(installed(ipc::kHelperExecutablePath), "old");
  // The Reset Daemon half below needs an elevator that really runs the removal. It works without
  // root, because the files under root() belong to the user running the test.
  elevatorMode("run");

  alerts_ = std::make_shared<ScriptedAlerts>();
  auto manager = makeManager();
  EXPECT_EQ(manager->getHelperStatus().kind, HelperStatus::Kind::requiresApproval);
  // `otherButton` is 0 here, the first button: it opens the settings once and removes nothing, so
  // no wait is recorded.
  EXPECT_FALSE(onWorker([&] { return manager->checkHelperInstall(); }));
  EXPECT_EQ(registry_->settingsOpened, 1);
  EXPECT_TRUE(sleeps().empty());
  ASSERT_EQ(alerts_->shown().size(), 1u);
  EXPECT_EQ(alerts_->shown()[0].buttons,
            (std::vector<std::string>{"Open System Login Item Setting", "Reset Daemon"}));
  EXPECT_TRUE(logged("Check helper status failed: requiresApproval"));

  alerts_ = std::make_shared<ScriptedAlerts>();
  // The second button, Reset Daemon, runs the removal: the connection is dropped, a wait of 3.0 s
  // is recorded and the daemon file is gone. The check still gives false, and the settings are not
  // opened again.
  alerts_->otherButton = 1;
  manager = makeManager();
  const auto before = manager->helperProxy()->connection();
  EXPECT_FALSE(onWorker([&] { return manager->checkHelperInstall(); }));
  EXPECT_EQ(registry_->settingsOpened, 1);
  EXPECT_TRUE(before->isInvalidated());
  EXPECT_EQ(sleeps(), std::vector<double>{3.0});
  EXPECT_FALSE(fs::exists(installed(ipc::kHelperExecutablePath)));
}

// A declined removal changes nothing and is logged.
TEST_F(HelperInstallTest, DeclinedRemovalKeepsTheConnection) {
  elevatorMode("126");
  auto manager = makeManager();
  const auto before = manager->helperProxy()->connection();
  manager->removeInstallHelper(3.0);
  // The connection is dropped and the wait made only after a removal that went through, so a
  // refusal by the elevator leaves the manager usable as before.
  EXPECT_FALSE(before->isInvalidated());
  EXPECT_TRUE(sleeps().empty());
  bool found = false;
  // Only the start is compared; the rest of the message gives the reason.
  for (const auto& m : logger_->messages()) found |= m.starts_with("remove InstallHelper failed: ");
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zyvra::testing
