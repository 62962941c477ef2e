/*
 * Checks how a configuration text becomes the file the core reads, and how start, reload and stop
 * of the tunnel drive the daemon. The preparation tests call prepareTarvonicConfig directly on a
 * temp folder, with callbacks that answer from fields the test can change. The sequence tests put
 * a real manager in front of an in-process IPC server, whose scripted daemon records the calls and
 * gives the answers set beforehand; statuses are heard through a recording delegate. The manager
 * reads the same callbacks, so a changed interface shows up at its next preparation. The last test
 * uses a separate daemon process instead, because it has to kill it in the middle of a call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <TarvonicConfig/config_file.hpp>
#include <TarvonicConfigCrypto/config_crypto.hpp>
#include <TarvonicConfigTOML/config_toml.hpp>
#include <future>
#include <thread>
#include <zyvra/ipc/helper_protocol.hpp>

#include "Utils/config_preparer.hpp"
#include "Utils/helper_manager.hpp"
#include "support.hpp"
#include "support/helper_manager_test_support.hpp"

namespace zyvra {
namespace {

using namespace std::chrono_literals;
using ipc::testing::TempDir;
using ipc::testing::wait_until;
using testing::RecordingDelegate;
using testing::RecordingLogger;
using testing::ScriptedDaemon;
namespace tc = tarvonic_config;

// Two values here are stale on purpose: the descriptor must vanish and "eth7" must give way to the
// fixture's interface. The port is the control value, which has to come through the preparation
// unchanged.
constexpr std::string_view kText = R"(port = 6789
tun_fd = 12
interface_name = "eth7"
log_level = "info"
tun = { enable = true, auto_route = true }
)";
// Sixteen characters each, as AES needs for a 128-bit key and for its block-sized IV. The "bad
// key" row below uses the five characters of "short" to break that rule.
constexpr std::string_view kKey = "0123456789abcdef";
constexpr std::string_view kIV = "fedcba9876543210";

// A file that can't be read gives a marker instead of a failure, so a test can take a "before"
// reading even when the file was never written and still compare it later.
std::string readAll(const std::filesystem::path& file) {
  auto text = tc::readText(file, tc::TextEncoding::utf8);
  return text ? *text : std::string("<unreadable>");
}

// The concrete manager of the sequences; the installation check stays the default.
class TunnelManager final : public HelperManager {
 public:
  using HelperManager::HelperManager;
  HelperStatus getHelperStatus() override { return HelperStatus::installed(); }
};

// A configuration folder in a temp tree and a notifier that answers what the test sets.
class PreparationFixture {
 protected:
  std::filesystem::path folder() const { return dir_.path() / "config"; }
  std::filesystem::path file() const { return folder() / "tarvonic.toml"; }
  std::filesystem::path copy() const { return folder() / "tarvonic_decrypted.toml"; }

  // Creates the folder as a side effect, so calling this is also how a test gets the folder back
  // after removing it. The two paths are captured by value, but the interface and the debug switch
  // are read through the fixture at each call: a manager made earlier sees a later setInterface,
  // and the fixture must outlive whatever holds the result.
  ConfigPreparation preparation() {
    std::filesystem::create_directories(folder());
    ConfigPreparation p;
    p.configFile = [f = file()] { return std::optional(f); };
    p.decryptedCopy = [c = copy()] { return std::optional(c); };
    // The lock is needed because a preparation may run on another thread than the test that calls
    // setInterface; the debug switch is atomic for the same reason.
    p.primaryInterface = [this] {
      std::lock_guard lock(mutex_);
      return interface_;
    };
    p.debugMode = [this] { return debug_.load(); };
    return p;
  }
  void setInterface(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    interface_ = std::move(name);
  }

  TempDir dir_;
  std::mutex mutex_;
  // An empty optional stands for a machine without a usable interface, which makes the preparation
  // fail.
  std::optional<std::string> interface_ = "v0";
  std::atomic<bool> debug_ = false;
};

class ConfigPreparerTest : public ::testing::Test, public PreparationFixture {
 protected:
  // Turns the outcome into a string so that rows can compare it, with "" for success. Leaving out
  // key and IV asks for a plain file.
  std::string prepareError(const std::optional<std::string>& text,
                           std::optional<std::string> key = std::nullopt,
                           std::optional<std::string> iv = std::nullopt) {
    try {
      prepareTarvonicConfig(preparation(), text, key, iv);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

// The interface of the notifier replaces the text's, the descriptor goes, the file is private.
TEST_F(ConfigPreparerTest, PlainFileTakesTheCurrentInterfaceAndDropsTheDescriptor) {
  // Without key and IV the file is written as plain TOML, which is why it can be parsed straight
  // from disk below.
  auto path = prepareTarvonicConfig(preparation(), std::string(kText), std::nullopt, std::nullopt);
  EXPECT_EQ(path, file());
  auto parsed = tc::parse(file(), tc::TextEncoding::utf8);
  ASSERT_TRUE(parsed) << parsed.error().description();
  EXPECT_EQ(parsed->interfaceName, "v0");
  EXPECT_FALSE(parsed->tunFd.has_value());
  EXPECT_EQ(parsed->port, 6789);
  // The parsed record only shows that no descriptor was read; searching the text shows that the
  // key itself was not written.
  EXPECT_EQ(readAll(file()).find("tun_fd"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Encrypted with key and IV; the debug copy is the plain render while debugging, goes at the
// next encrypted preparation otherwise, and stays at a plain one.
TEST_F(ConfigPreparerTest, EncryptionAndTheDebugCopy) {
  debug_ = true;
  prepareTarvonicConfig(preparation(), std::string(kText), std::string(kKey), std::string(kIV));
  auto plain = tc::decryptConfig(file(), kKey, kIV);
  ASSERT_TRUE(plain) << plain.error().description();
  // Compared with the decrypted text, not with the input, since the preparation has already
  // changed the interface and dropped the descriptor by then.
  EXPECT_EQ(readAll(copy()), *plain);
  auto record = tc::parse(std::string_view(*plain));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->interfaceName, "v0");
  struct stat st {};
  ASSERT_EQ(::stat(copy().c_str(), &st), 0);
  // The copy holds the same settings in the clear as the encrypted file hides, so it must be just
  // as private.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  debug_ = false;
  // A key alone does not encrypt. The copy from the first preparation must survive this call even
  // though debugging is now off, because only an encrypted preparation removes it.
  prepareTarvonicConfig(preparation(), std::string(kText), std::string(kKey), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(copy())) << "a plain preparation leaves the copy";
  EXPECT_TRUE(tc::parse(file(), tc::TextEncoding::utf8)) << "key without IV: plain file";
  prepareTarvonicConfig(preparation(), std::string(kText), std::string(kKey), std::string(kIV));
  EXPECT_FALSE(std::filesystem::exists(copy()));
}

// Each failure names its cause and leaves the previous file as it was; a failed encryption
// never leaves a plain file with the token in it.
TEST_F(ConfigPreparerTest, FailuresLeaveThePreviousFile) {
  prepareTarvonicConfig(preparation(), std::string(kText), std::string(kKey), std::string(kIV));
  const auto before = readAll(file());
  // An empty error in a row means that some error must come but its wording is not fixed here, as
  // for text that does not parse or a key of the wrong length.
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> interface;
    std::optional<std::string> key;
    std::string error;
  };
  const Case cases[] = {
      {"no text", std::nullopt, "v0", std::string(kKey), "vpn config not exist"},
      {"empty text", "", "v0", std::string(kKey), "vpn config not exist"},
      {"no interface", std::string(kText), std::nullopt, std::string(kKey),
       "vpn config path build failed [can not get primaryInterface]"},
      {"not TOML", "port = = 1", "v0", std::string(kKey), ""},
      {"bad key", std::string(kText), "v0", "short", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, so the missing interface of one row does not reach the next. The last
    // row leaves "v0" behind, which the successful preparation after the loop relies on.
    setInterface(c.interface);
    auto error = prepareError(c.text, c.key, std::string(kIV));
    EXPECT_FALSE(error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    // Checked after each row, so a failure that damaged the file is reported under the name of the
    // row that caused it.
    EXPECT_EQ(readAll(file()), before);
  }
  EXPECT_EQ(prepareError(std::string(kText)), "") << "a blank-free text still prepares";
}

TEST_F(ConfigPreparerTest, NoConfigurationPath) {
  auto p = preparation();
  // Replaces just the path callback; the interface and the text stay valid, so the missing path is
  // the one possible cause of the error. A different exception type than HelperError would escape
  // the catch and fail the test.
  p.configFile = [] { return std::optional<std::filesystem::path>(); };
  try {
    prepareTarvonicConfig(p, std::string(kText), std::nullopt, std::nullopt);
    FAIL();
  } catch (const HelperError& e) {
    EXPECT_STREQ(e.what(), "vpn config path build failed [PathUtil tarvonicConfigPath is nil]");
  }
}

// Manager and server talk over a real socket in the temp folder, while the daemon behind the
// server is a script. A test therefore sees both ends: the statuses the manager reports and the
// selectors that arrive.
class HelperTunnelTest : public ::testing::Test, public PreparationFixture {
 protected:
  void SetUp() override {
    logger_kit::LoggerKit::shared().setDelegate(logger_);
    ipc::ServerOptions options;
    options.socket_path = dir_.path() / "run" / "helper.sock";
    options.allowed_uids_path = dir_.path() / "allowed-uids";
    options.use_activation = false;
    auto server = ipc::Server::start(options, daemon_);
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }
  // The server goes first, while the scripted daemon it serves still exists. The logger kit is
  // shared by the whole process, so its delegate is cleared to keep this test's logger out of the
  // next one.
  void TearDown() override {
    server_.reset();
    logger_kit::LoggerKit::shared().setDelegate(nullptr);
  }

  // Also replaces delegate_, so a test that keeps the old one must copy it first. The preparation
  // call inside creates the configuration folder.
  std::shared_ptr<TunnelManager> makeManager() {
    HelperManagerOptions o;
    o.connection.socketPath = dir_.path() / "run" / "helper.sock";
    // The server runs inside this process, so the user the manager must find at the other end is
    // our own.
    o.connection.serverUid = ::geteuid();
    o.connection.connectLimit = 2s;
    o.connection.callLimit = 10s;
    o.configFolder = [f = folder()] { return std::optional(f); };
    o.preparation = preparation();
    auto manager = std::make_shared<TunnelManager>(std::move(o));
    delegate_ = std::make_shared<RecordingDelegate>();
    manager->setDelegate(delegate_);
    return manager;
  }

  // With false both the key and the IV are left out of the map, which leads to a plain file and an
  // empty key for the core.
  static nlohmann::json startMap(bool withKey = true) {
    nlohmann::json map = {{"config", std::string(kText)}};
    if (withKey) {
      map["aesKey"] = std::string(kKey);
      map["aesOffset"] = std::string(kIV);
    }
    return map;
  }

  // The error text of the operation, "" when it succeeded.
  template <class F>
  static std::string run(F op) {
    try {
      op();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Holds the calls of the whole test in order of arrival, version queries included, so a test
  // that compares complete lists has to filter them.
  std::vector<std::string> selectors() const {
    std::vector<std::string> out;
    for (const auto& c : daemon_.calls()) out.push_back(c.sel);
    return out;
  }

  // The start is not scripted here: the tests that need a special answer to it script it
  // themselves.
  void scriptAll(bool reload, bool stop, bool takeOver, bool restore) {
    daemon_.script(std::string(ipc::selector::kReloadTarvonic), reload);
    daemon_.script(std::string(ipc::selector::kStopTarvonic), stop);
    daemon_.script(std::string(ipc::selector::kTakeOverDNS), takeOver);
    daemon_.script(std::string(ipc::selector::kRestoreDNS), restore);
  }

  // Declared before server_, so it is destroyed after it: the server was started with this daemon
  // and must not outlive it.
  ScriptedDaemon daemon_;
  std::unique_ptr<ipc::Server> server_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingDelegate> delegate_;
};

using S = VPNStatus;
const std::string kStart(ipc::selector::kStartTarvonic);
const std::string kStop(ipc::selector::kStopTarvonic);
const std::string kReload(ipc::selector::kReloadTarvonic);
const std::string kTake(ipc::selector::kTakeOverDNS);
const std::string kRestore(ipc::selector::kRestoreDNS);

// The sequences' statuses, errors and daemon calls, one row per path.
TEST_F(HelperTunnelTest, StatusAndFailureTable) {
  enum class Op { start, startNoConfig, startNoKey, startNoIV, reload, stop };
  // The four booleans are the daemon's answers, set whether or not the row gets as far as asking.
  // The statuses in heard begin after the starting status is set, and calls leaves out version
  // queries.
  struct Case {
    const char* name;
    VPNStatus before;
    Op op;
    bool reload, stop, takeOver, restore;
    std::vector<VPNStatus> heard;
    std::string error;
    std::vector<std::string> calls;
  };
  // The two refused takeovers differ. After a start the tunnel is taken down again, so the calls
  // are start, takeover, stop, restore and the status passes through disconnecting. After a reload
  // the list ends with the takeover and the status goes to off directly. A refused stop or restore
  // returns the status to on.
  const std::vector<Case> cases = {
      {"start",
       S::off,
       Op::start,
       true,
       true,
       true,
       true,
       {S::connecting, S::on},
       "",
       {kStart, kTake}},
      {"start without config",
       S::off,
       Op::startNoConfig,
       true,
       true,
       true,
       true,
       {S::connecting, S::off},
       "vpn config not exist",
       {}},
      {"start without key",
       S::off,
       Op::startNoKey,
       true,
       true,
       true,
       true,
       {S::connecting, S::on},
       "",
       {kStart, kTake}},
      // A key without an IV writes a plain file, which the core must not try to decrypt.
      {"start with a key but no IV",
       S::off,
       Op::startNoIV,
       true,
       true,
       true,
       true,
       {S::connecting, S::on},
       "",
       {kStart, kTake}},
      {"takeover false",
       S::off,
       Op::start,
       true,
       true,
       false,
       true,
       {S::connecting, S::disconnecting, S::off, S::off},
       "unable to override DNS",
       {kStart, kTake, kStop, kRestore}},
      {"reload while connecting",
       S::connecting,
       Op::reload,
       true,
       true,
       true,
       true,
       {},
       "vpnStatus is chaotic [try to reload VPN, but VPN status is off!]",
       {}},
      {"reload", S::on, Op::reload, true, true, true, true, {S::on}, "", {kReload, kTake}},
      {"reload false",
       S::on,
       Op::reload,
       false,
       true,
       true,
       true,
       {S::off},
       "unable to reload VPN core",
       {kReload}},
      {"reload takeover false",
       S::on,
       Op::reload,
       true,
       true,
       false,
       true,
       {S::off},
       "unable to override DNS",
       {kReload, kTake}},
      {"stop false",
       S::on,
       Op::stop,
       true,
       false,
       true,
       true,
       {S::disconnecting, S::on},
       "unable to stop VPN core",
       {kStop}},
      {"restore false",
       S::on,
       Op::stop,
       true,
       true,
       true,
       false,
       {S::disconnecting, S::on},
       "unable to restore DNS",
       {kStop, kRestore}},
      {"stop while off",
       S::off,
       Op::stop,
       true,
       true,
       true,
       true,
       {S::disconnecting, S::off},
       "",
       {kStop, kRestore}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before makeManager, which creates the folder again. Without it a file from the
    // previous row could pass for one written by this row.
    std::filesystem::remove_all(folder());
    auto manager = makeManager();
    scriptAll(c.reload, c.stop, c.takeOver, c.restore);
    // One daemon serves all rows and keeps its list of calls, so this index marks where the row's
    // own calls begin.
    const auto callsBefore = daemon_.calls().size();
    if (c.op == Op::reload) {
      // A file from an earlier start, which a refused reload must not touch.
      prepareTarvonicConfig(preparation(), std::string("port = 1\n"), std::nullopt, std::nullopt);
    }
    const auto fileBefore = readAll(file());
    // The new delegate is installed after the status is forced, so nothing reported for that step
    // can get into the row's list.
    manager->setVpnStatus(c.before);
    delegate_ = std::make_shared<RecordingDelegate>();
    manager->setDelegate(delegate_);

    std::string error = run([&] {
      switch (c.op) {
        case Op::start:
          manager->startVPN(startMap());
          break;
        case Op::startNoConfig:
          // "k" would not do as a key either, but the missing text must be the error reported, and
          // no call may reach the daemon.
          manager->startVPN(nlohmann::json{{"aesKey", "k"}});
          break;
        case Op::startNoKey:
          manager->startVPN(startMap(false));
          break;
        case Op::startNoIV: {
          auto map = startMap();
          // The IV is present but empty here, unlike the row without a key, where both entries are
          // missing. The two must end the same way.
          map["aesOffset"] = "";
          manager->startVPN(map);
          break;
        }
        case Op::reload:
          manager->reloadVPN(std::string(kText));
          break;
        case Op::stop:
          manager->stopVPN();
          break;
      }
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(delegate_->heard(), c.heard);
    auto calls = daemon_.calls();
    std::vector<std::string> made;
    for (auto i = callsBefore; i < calls.size(); ++i) {
      // Version queries are skipped because the rows describe only the steps of the sequence.
      if (calls[i].sel != std::string(ipc::selector::kGetVersion)) made.push_back(calls[i].sel);
    }
    EXPECT_EQ(made, c.calls);
    const bool plain = c.op == Op::startNoKey || c.op == Op::startNoIV;
    // Covers the row with the refused takeover too, since its start went out with the same
    // arguments before the sequence failed.
    if (c.op == Op::start || plain) {
      ASSERT_GT(calls.size(), callsBefore);
      // Taken from the unfiltered list, so the start has to be the first call of the row; a
      // version query ahead of it would shift the arguments checked below.
      const auto& start = calls[callsBefore];
      ASSERT_EQ(start.args.size(), 3u);
      // The arguments are the folder, the file and the key. The expected paths are resolved first
      // because the manager sends them resolved, and a temp folder may lie behind a symbolic link.
      EXPECT_EQ(start.args[0], std::filesystem::weakly_canonical(folder()).string());
      EXPECT_EQ(start.args[1], std::filesystem::weakly_canonical(file()).string());
      // The key goes to the core only when the file is really encrypted. In the row with a key but
      // no IV it must be empty, though the map had one.
      EXPECT_EQ(start.args[2], c.op == Op::start ? std::string(kKey) : std::string());
      // An encrypted file does not parse as TOML, so whether parsing succeeds tells which kind was
      // written.
      EXPECT_EQ(tc::parse(file(), tc::TextEncoding::utf8).has_value(), plain);
    }
    // Applies to the refused reload alone. The row wrote "port = 1" beforehand, and the refusal
    // must come before the preparation can overwrite it with the new text.
    if (c.before == S::connecting) {
      EXPECT_EQ(readAll(file()), fileBefore);
    }
  }
}

// A daemon's start error is passed on as sent and the status ends off; a takeover without an
// answer keeps the tunnel on with the proxy error.
TEST_F(HelperTunnelTest, StartErrorAndTakeoverWithoutProxy) {
  auto manager = makeManager();
  daemon_.script(kStart, ipc::ErrorValue{"HelperError", 3, "core exited"});
  EXPECT_EQ(run([&] { manager->startVPN(startMap()); }), "core exited");
  EXPECT_EQ(manager->vpnStatus(), S::off);
  // The failed start had the key in its map and its arguments, so this is a path where it could
  // slip into a message.
  for (const auto& m : logger_->messages()) {
    EXPECT_EQ(m.find(std::string(kKey)), std::string::npos) << m;
  }

  // Replaces the error scripted above, so the second start gets past the core and fails at the
  // takeover.
  daemon_.script(kStart, ipc::Value{});
  daemon_.script(kTake, ipc::Value{});  // not a Boolean: the call fails like a lost proxy
  EXPECT_EQ(run([&] { manager->startVPN(startMap()); }), "unable to create Helper proxy");
  // The difference from the table matters: a takeover answered with false ends off, but one
  // without a usable answer says nothing about the core, so the status stays on.
  EXPECT_EQ(manager->vpnStatus(), S::on);
}

// With no daemon to reach nothing runs the tunnel: a stop, or a takeover after a start whose
// daemon went away, ends off. A daemon that answers false keeps it on (the table above).
TEST_F(HelperTunnelTest, NoDaemonToReachEndsOff) {
  auto manager = makeManager();
  // Taken away after the manager was made, so the manager has a valid configuration and merely
  // finds nobody at the socket. TearDown's second reset then does nothing.
  server_.reset();
  manager->setVpnStatus(S::on);
  delegate_ = std::make_shared<RecordingDelegate>();
  manager->setDelegate(delegate_);
  EXPECT_EQ(run([&] { manager->stopVPN(); }), "unable to create Helper proxy");
  EXPECT_EQ(manager->vpnStatus(), S::off);
  // Stops the test here if nothing was heard, since front and back on an empty vector are
  // undefined.
  ASSERT_FALSE(delegate_->heard().empty());
  EXPECT_EQ(delegate_->heard().front(), S::disconnecting);
  EXPECT_EQ(delegate_->heard().back(), S::off);
  // A stop that the daemon refuses goes back to on; here no such step may appear, not even for a
  // moment between the first and last status.
  for (auto status : delegate_->heard()) EXPECT_NE(status, S::on);

  // The same for a start.
  delegate_ = std::make_shared<RecordingDelegate>();
  manager->setDelegate(delegate_);
  EXPECT_EQ(run([&] { manager->startVPN(startMap()); }), "unable to create Helper proxy");
  EXPECT_EQ(manager->vpnStatus(), S::off);
  for (auto status : delegate_->heard()) EXPECT_NE(status, S::on);
}

// A watcher's reload without a text prepares the last text anew with the current interface;
// without any since launch it fails and leaves the status alone.
TEST_F(HelperTunnelTest, ReloadWithoutText) {
  auto manager = makeManager();
  scriptAll(true, true, true, true);
  // Forces the status without a start, so the reload gets past the status check and fails only
  // because no text has been kept yet.
  manager->setVpnStatus(S::on);
  EXPECT_EQ(run([&] { manager->reloadVPN(std::nullopt); }), "vpn config not exist");
  EXPECT_EQ(manager->vpnStatus(), S::on);

  // Started without a key so that the file stays plain and the interface can be read from it after
  // each reload.
  EXPECT_EQ(run([&] { manager->startVPN(startMap(false)); }), "");
  setInterface("v1");
  EXPECT_EQ(run([&] { manager->reloadVPN(std::nullopt); }), "");
  EXPECT_EQ(manager->vpnStatus(), S::on);
  auto parsed = tc::parse(file(), tc::TextEncoding::utf8);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->interfaceName, "v1");

  // The shell's notifier, set after the manager was made, takes over.
  manager->setPrimaryInterfaceSource([] { return std::optional<std::string>("v2"); });
  EXPECT_EQ(run([&] { manager->reloadVPN(std::nullopt); }), "");
  EXPECT_EQ(tc::parse(file(), tc::TextEncoding::utf8)->interfaceName, "v2");
}

// On the serial queue a reload behind a stop finds the tunnel off and takes nothing over.
TEST_F(HelperTunnelTest, ReloadAndStopTogether) {
  auto manager = makeManager();
  scriptAll(true, true, true, true);
  manager->startVPN(startMap());
  // Keeps the stop unanswered until release, which holds the manager's sequence open while the
  // reload is sent.
  daemon_.hold(kStop);
  auto stop = std::async(std::launch::async, [&] { return run([&] { manager->stopVPN(); }); });
  // The reload may be sent only once the stop has reached the daemon; otherwise it could get onto
  // the queue first and succeed.
  ASSERT_TRUE(wait_until([&] {
    auto s = selectors();
    return !s.empty() && s.back() == kStop;
  }));
  auto reload = std::async(std::launch::async,
                           [&] { return run([&] { manager->reloadVPN(std::string(kText)); }); });
  // Gives the reload time to line up behind the stop. If it comes later than that, the result is
  // the same, because the tunnel is off by then.
  std::this_thread::sleep_for(50ms);
  daemon_.release(true);
  EXPECT_EQ(stop.get(), "");
  EXPECT_EQ(reload.get(), "vpnStatus is chaotic [try to reload VPN, but VPN status is off!]");
  EXPECT_EQ(manager->vpnStatus(), S::off);
  auto s = selectors();
  EXPECT_EQ(s.back(), kRestore);
  // The single takeover is the one of the start at the top; a second would mean that the reload
  // had run after the DNS was restored.
  EXPECT_EQ(std::count(s.begin(), s.end(), kTake), 1);
}

}  // namespace
}  // namespace zyvra

namespace zyvra {
namespace {

// The daemon killed while it holds the start: the start ends off at once, without a hang.
TEST(HelperTunnelDaemonProcessTest, DaemonKilledDuringAStart) {
  // The using declarations make the protected members public, because this is a plain TEST without
  // a fixture class to inherit them.
  struct Fixture : PreparationFixture {
    using PreparationFixture::dir_;
    using PreparationFixture::folder;
    using PreparationFixture::preparation;
  } fx;
  logger_kit::LoggerKit::shared().setDelegate(std::make_shared<RecordingLogger>());
  const auto socket = fx.dir_.path() / "run" / "helper.sock";
  ipc::testing::Child daemon(
      {HELPER_TEST_DAEMON, socket.string(), (fx.dir_.path() / "allowed-uids").string(), "--silent"},
      fx.dir_.path() / "daemon.out");
  ASSERT_TRUE(daemon.started());
  // Starting the process is not enough: the manager may connect only once the daemon reports that
  // it listens.
  ASSERT_TRUE(wait_until([&] { return daemon.output().find("listening") != std::string::npos; }));

  HelperManagerOptions o;
  o.connection.socketPath = socket;
  o.connection.serverUid = ::geteuid();
  o.connection.connectLimit = 2s;
  o.configFolder = [f = fx.folder()] { return std::optional(f); };
  o.preparation = fx.preparation();
  auto manager = std::make_shared<TunnelManager>(std::move(o));
  auto delegate = std::make_shared<RecordingDelegate>();
  manager->setDelegate(delegate);

  auto start = std::async(std::launch::async, [&] {
    try {
      manager->startVPN(nlohmann::json{{"config", std::string(kText)}});
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  // Waits until the daemon has printed the start call, so the kill hits a call in flight and not
  // the connection attempt before it.
  ASSERT_TRUE(wait_until([&] {
    return daemon.output().find("call " + std::string(ipc::selector::kStartTarvonic)) !=
           std::string::npos;
  }));
  ::kill(daemon.pid(), SIGKILL);
  // The limit tells a start that notices the dead daemon from one that goes on waiting for an
  // answer. It also keeps get below from blocking, since the result is ready by then.
  ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(start.get(), "unable to create Helper proxy");
  EXPECT_EQ(manager->vpnStatus(), VPNStatus::off);
  EXPECT_EQ(delegate->heard().front(), VPNStatus::connecting);
  EXPECT_EQ(delegate->heard().back(), VPNStatus::off);
  logger_kit::LoggerKit::shared().setDelegate(nullptr);
}

}  // namespace
}  // namespace zyvra
