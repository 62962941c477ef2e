// Removing the installation, in a temporary install root with a copy of the daemon, the units
// and recording stand-ins for systemctl and systemd-run.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "helper_harness.hpp"

namespace zyvra::daemon::testing {
namespace {

// The macro is required here, whereas hardenedPrefix() in the harness also compiles without it.
const fs::path kUnitsSource = fs::path(HELPER_UNITS_DIR);

class UninstallTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    // GTEST_SKIP leaves only the base SetUp, so without this check the setup would carry on for a
    // test that won't run.
    if (IsSkipped()) return;
    // The uninstall process is started by the daemon and outlives it; it is adopted here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    install();
    // Each line: the arguments, and whether the process the uninstall waits for still lives.
    const std::string record = (dir_.path() / "systemctl.record").string();
    // $PPID is the process that ran systemctl, and the last word of its command line is the pid it
    // was told to wait for: after "uninstall 4242" the script probes 4242. A last word that is no
    // pid makes kill fail and is recorded as gone.
    executableFile(installed("/usr/bin/systemctl"),
                   "#!/bin/sh\n"
                   "pid=$(tr '\\0' '\\n' < /proc/$PPID/cmdline | tail -n 1)\n"
                   "state=gone; kill -0 \"$pid\" 2>/dev/null && state=alive\n"
                   "echo \"$* ($state)\" >> " +
                       record + "\n");
    // Drops its own options up to "--" and starts the rest in a new session in the background. The
    // script then ends at once, which orphans the new process and hands it to this test as
    // subreaper.
    executableFile(installed("/usr/bin/systemd-run"),
                   "#!/bin/sh\necho \"$*\" >> " + (dir_.path() / "systemd-run.record").string() +
                       "\nwhile [ \"$1\" != -- ]; do shift; done; shift\n"
                       "setsid \"$@\" </dev/null >/dev/null 2>&1 &\n");
  }
  // The subreaper setting belongs to the whole test process and would otherwise carry over into
  // later tests.
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  void install() {
    fs::create_directories(installed(ipc::kServiceUnitPath).parent_path());
    fs::copy_file(kUnitsSource / "com.zyvra.zyvra-mac.Helper.service",
                  installed(ipc::kServiceUnitPath), fs::copy_options::overwrite_existing);
    fs::copy_file(kUnitsSource / "com.zyvra.zyvra-mac.Helper.socket",
                  installed(ipc::kSocketUnitPath), fs::copy_options::overwrite_existing);
    fs::create_directories(installed(ipc::kHelperExecutablePath).parent_path());
    fs::copy_file(HELPER_EXECUTABLE, installed(ipc::kHelperExecutablePath),
                  fs::copy_options::overwrite_existing);
    fs::create_directories(installed(ipc::kAllowedUidsDir));
    std::ofstream(installed(ipc::kAllowedUidsPath)) << "1000\n";
  }

  // All four paths present means untouched, none means removed; the tests compare against both.
  std::vector<fs::path> installedFiles() const {
    std::vector<fs::path> present;
    for (auto path : {ipc::kServiceUnitPath, ipc::kSocketUnitPath, ipc::kHelperExecutablePath,
                      ipc::kAllowedUidsPath}) {
      if (fs::exists(installed(path))) present.push_back(installed(path));
    }
    return present;
  }

  std::string systemctlRecord() const { return slurp(dir_.path() / "systemctl.record"); }

  // The exit statuses of the descendants adopted here, once none is left (within `limit`).
  static std::vector<int> adoptedExits(std::chrono::milliseconds limit) {
    std::vector<int> codes;
    wait_until(
        [&] {
          int status = 0;
          // Takes any child, including one a Child object still has to wait for, so the daemon
          // must be reaped before this runs. A result of 0 means some child still runs and polling
          // goes on; ECHILD means none is left.
          const pid_t pid = ::waitpid(-1, &status, WNOHANG);
          // A death by signal becomes a nonzero code too: SIGKILL gives 128 + 9 = 137.
          if (pid > 0)
            codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
          return pid < 0 && errno == ECHILD;
        },
        limit);
    return codes;
  }

  void expectUninstalled(const std::string& record) {
    EXPECT_TRUE(installedFiles().empty());
    EXPECT_FALSE(fs::exists(installed(ipc::kAllowedUidsDir)));
    EXPECT_FALSE(fs::exists(installed(ipc::kHelperExecutablePath).parent_path()));
    // Nothing the daemon made stays: no preferences, no lock, no socket, no folders.
    EXPECT_FALSE(fs::exists(stateDir())) << "state left behind";
    EXPECT_FALSE(fs::exists(socketPath()));
    EXPECT_FALSE(fs::exists(runtimeDir()));
    const auto disable = record.find(
        "disable --now com.zyvra.zyvra-mac.Helper.socket com.zyvra.zyvra-mac.Helper.service");
    const auto reload = record.find("daemon-reload");
    // Both must be found before their order means anything: a missing reload is npos, the largest
    // value, and would pass the comparison below.
    EXPECT_NE(disable, std::string::npos) << record;
    EXPECT_NE(reload, std::string::npos) << record;
    EXPECT_LT(disable, reload) << record;
  }
};

TEST_F(UninstallTest, UninstallEndsTheServiceAndTheNewProcessRemovesTheInstallation) {
  enum Launch { kDirect, kSystemd, kSystemdRefuses };
  // The refusing case has to come last, because its failing systemd-run replaces the working one
  // for good.
  for (const Launch launch : {kDirect, kSystemd, kSystemdRefuses}) {
    SCOPED_TRACE(launch == kDirect    ? "started directly"
                 : launch == kSystemd ? "under systemd"
                                      : "under systemd, systemd-run failing");
    const bool underSystemd = launch != kDirect;
    install();
    fs::remove(dir_.path() / "systemctl.record");
    fs::remove(dir_.path() / "systemd-run.record");
    if (launch == kSystemdRefuses) {
      // Then the daemon starts the uninstall itself.
      executableFile(installed("/usr/bin/systemd-run"),
                     "#!/bin/sh\necho \"$*\" >> " + (dir_.path() / "systemd-run.record").string() +
                         "\nexit 1\n");
    }
    // systemd sets this variable for the services it starts. The daemon inherits it at launch, and
    // it is unset right after so that the next round starts without it.
    if (underSystemd) ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    auto daemon = startDaemon({}, installed(ipc::kHelperExecutablePath).string());
    ::unsetenv("INVOCATION_ID");
    auto client = connect();
    ASSERT_TRUE(client) << daemon->output();
    ASSERT_EQ(client->call(sel::kTakeOverDNS, {}), Value{true});

    ASSERT_TRUE(client->send(sel::kUninstall, {}));
    // Reaping matters as well as the status: an exited daemon stays a zombie until then, and
    // signal 0 still reaches a zombie.
    EXPECT_EQ(daemon->wait(10s), 0) << daemon->output();
    const auto exits = adoptedExits(30s);
    // With no adopted process the loop below would check nothing and pass.
    EXPECT_FALSE(exits.empty());
    for (const int code : exits) EXPECT_EQ(code, 0);
    const auto record = systemctlRecord();
    expectUninstalled(record);
    // It waited for the service to be gone before it unloaded anything.
    EXPECT_FALSE(contains(record, "(alive)")) << record;
    // No exit path ran in the service, so the uninstall repaired DNS.
    EXPECT_EQ(slurp(kResolvConf), kOriginalResolvConf);
    const auto run = slurp(dir_.path() / "systemd-run.record");
    if (underSystemd) {
      EXPECT_TRUE(run.starts_with("--no-block --collect --quiet -- " +
                                  installed(ipc::kHelperExecutablePath).string()))
          << run;
      EXPECT_TRUE(contains(run, "uninstall " + std::to_string(daemon->pid()))) << run;
    } else {
      EXPECT_EQ(run, "");
    }
  }
}

TEST_F(UninstallTest, OnlyAPositiveProcessIdIsWaitedFor) {
  // "0" would never end if it were probed: signal 0 to one's own group always succeeds.
  for (const auto* pid : {"", "abc", "0", "-5", "2147483648"}) {
    SCOPED_TRACE(std::string("uninstall ") + pid);
    install();
    fs::remove(dir_.path() / "systemctl.record");
    std::vector<std::string> args{"uninstall"};
    // The empty entry stands for no second argument at all, not for an empty one.
    if (*pid != '\0') args.push_back(pid);
    auto uninstall = startDaemon(args);
    EXPECT_EQ(uninstall->wait(10s), 0) << uninstall->output();
    expectUninstalled(systemctlRecord());
  }

  install();
  fs::remove(dir_.path() / "systemctl.record");
  Child waited({"sleep", "30"}, dir_.path() / "sleep.out");
  auto uninstall = startDaemon({"uninstall", "+" + std::to_string(waited.pid())});
  // Gives an uninstall that doesn't wait the time to show itself by deleting files.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(installedFiles().size(), 4u) << "removed while the process lived";
  ::kill(waited.pid(), SIGKILL);
  // Without this the killed sleep would remain a zombie child of the test and still answer a probe
  // with signal 0.
  waited.wait(5s);
  EXPECT_EQ(uninstall->wait(10s), 0) << uninstall->output();
  expectUninstalled(systemctlRecord());
}

TEST_F(UninstallTest, ArgumentsThatAreNotExactlyUninstallRunTheService) {
  for (const auto* first : {"Uninstall", "-uninstall", "uninstall "}) {
    SCOPED_TRACE(first);
    auto daemon = startDaemon({first, "1"});
    auto client = connect();
    ASSERT_TRUE(client) << daemon->output();
    EXPECT_EQ(client->call(sel::kGetVersion, {std::nullopt}), Value{});
    // The service ends once its last client has left, so the wait below depends on this.
    client.reset();
    EXPECT_EQ(daemon->wait(20s), 0) << daemon->output();
    EXPECT_EQ(installedFiles().size(), 4u);
    EXPECT_EQ(systemctlRecord(), "");
  }
}

}  // namespace
}  // namespace zyvra::daemon::testing
