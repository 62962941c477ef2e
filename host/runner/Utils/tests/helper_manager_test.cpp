/*
 * Tests the helper manager in three steps: the tables of status values and error texts, the status
 * with its delegate, and requests over a real socket. The connection fixture builds managers that
 * point at one socket path; a test decides whether and when a server listens there, and scripts
 * its replies. Its logger and delegate record what the manager reports, so most scenarios end by
 * comparing calls, status changes and log lines. The last fixture runs the daemon as a separate
 * process, because it has to be killed or run under another uid.
 */
#include "Utils/helper_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <zyvra/ipc/helper_protocol.hpp>

#include "support.hpp"
#include "support/helper_manager_test_support.hpp"

namespace zyvra::testing {
namespace {

using namespace std::chrono_literals;
using ipc::testing::Child;
using ipc::testing::TempDir;
using ipc::testing::wait_until;

// Compared as a whole with the logged line, so a change of the manager's wording has to be made
// here too.
constexpr std::string_view kInterrupted =
    "XPC Connection Interrupted - the Helper probably exits or crashes. (If crash, You might find "
    "a crash report at /var/crash)";

bool startsWith(const std::string& s, std::string_view prefix) {
  // A string shorter than the prefix compares unequal, so it gives false without a length check.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// ---- Tables ----

TEST(HelperManagerTablesTest, VPNStatusFromNumbers) {
  // INT64_MIN has zeros in its low 32 bits: cut to a smaller integer before the range check, it
  // would pass as 0, off.
  const struct {
    std::int64_t number;
    std::optional<VPNStatus> status;
  } cases[] = {{-1, std::nullopt},       {0, VPNStatus::off},           {1, VPNStatus::connecting},
               {2, VPNStatus::on},       {3, VPNStatus::disconnecting}, {4, std::nullopt},
               {INT64_MIN, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(vpnStatusFromRawValue(c.number), c.status) << c.number;
    if (c.status) {
      EXPECT_EQ(rawValue(*c.status), c.number);
    }
  }
  EXPECT_TRUE(isConnected(VPNStatus::on));
  EXPECT_FALSE(isConnected(VPNStatus::off));
  EXPECT_FALSE(isConnected(VPNStatus::connecting));
  EXPECT_FALSE(isConnected(VPNStatus::disconnecting));
}

TEST(HelperManagerTablesTest, ErrorTexts) {
  using Kind = HelperError::Kind;
  // The payload shows up in the text of the first two kinds, in brackets that stay even when it is
  // empty. The other kinds are listed with an empty payload and a fixed text.
  const struct {
    Kind kind;
    std::string payload;
    std::string text;
  } cases[] = {
      {Kind::vpnStatusChaotic, "try to reload VPN, but VPN status is off!",
       "vpnStatus is chaotic [try to reload VPN, but VPN status is off!]"},
      {Kind::vpnStatusChaotic, "", "vpnStatus is chaotic []"},
      {Kind::vpnConfPathBuildFailed, "can not get primaryInterface",
       "vpn config path build failed [can not get primaryInterface]"},
      {Kind::helperInstallOrUpdateFailed, "", "unable to install or update Helper"},
      {Kind::helperProxyCreateFailed, "", "unable to create Helper proxy"},
      {Kind::vpnConfigNotExist, "", "vpn config not exist"},
      {Kind::vpnCoreStartFailed, "", "unable to start VPN core"},
      {Kind::vpnCoreReloadFailed, "", "unable to reload VPN core"},
      {Kind::vpnCoreStopFailed, "", "unable to stop VPN core"},
      {Kind::dnsOverrideFailed, "", "unable to override DNS"},
      {Kind::dnsRestoreFailed, "", "unable to restore DNS"},
      {Kind::vpnHomeDirPathBuildFailed, "", "vpn home dir path build failed"},
  };
  for (const auto& c : cases) {
    HelperError error(c.kind, c.payload);
    EXPECT_EQ(error.localizedDescription(), c.text);
    // what() has to give the same text, as code that catches the error by its base class sees
    // nothing else.
    EXPECT_STREQ(error.what(), c.text.c_str());
    EXPECT_EQ(error.kind(), c.kind);
  }
}

TEST(HelperManagerTablesTest, LabelIsTheDaemonsIdentifier) {
  EXPECT_EQ(helperLabel(), "com.zyvra.zyvra-mac.Helper");
  // The label and the identifier in the IPC library have to stay equal; the literal above pins the
  // value of both.
  EXPECT_EQ(helperLabel(), ipc::kHelperIdentifier);
}

// ---- Status and delegate ----

TEST(HelperManagerStatusTest, EveryWriteReachesTheDelegateUntilItIsGone) {
  auto manager = std::make_shared<BareHelperManager>(HelperManagerOptions{});
  manager->setVpnStatus(VPNStatus::on);  // no delegate: only stored
  EXPECT_EQ(manager->vpnStatus(), VPNStatus::on);

  auto delegate = std::make_shared<RecordingDelegate>();
  // The value stored before is not replayed to a new delegate: the list checked below starts with
  // the write that follows.
  manager->setDelegate(delegate);
  EXPECT_EQ(manager->delegate(), delegate);
  manager->setVpnStatus(VPNStatus::on);  // the same value still counts
  manager->setVpnStatus(VPNStatus::disconnecting);
  manager->setVpnStatus(VPNStatus::off);
  EXPECT_EQ(delegate->heard(),
            (std::vector<VPNStatus>{VPNStatus::on, VPNStatus::disconnecting, VPNStatus::off}));

  // The weak pointer expires only if the test held the last strong reference, which shows that the
  // manager keeps none.
  std::weak_ptr<RecordingDelegate> watch = delegate;
  delegate.reset();
  EXPECT_TRUE(watch.expired()) << "the manager must not keep its delegate alive";
  EXPECT_EQ(manager->delegate(), nullptr);
  // With the delegate gone, a write must still be stored and must not reach the dead object.
  manager->setVpnStatus(VPNStatus::connecting);
  EXPECT_EQ(manager->vpnStatus(), VPNStatus::connecting);
}

// The delegate hears writes in the order they were made: the last thing it hears is what the
// manager holds, however many threads write.
TEST(HelperManagerStatusTest, WritesFromManyThreadsArriveInOrder) {
  auto manager = std::make_shared<BareHelperManager>(HelperManagerOptions{});
  auto delegate = std::make_shared<RecordingDelegate>();
  manager->setDelegate(delegate);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // (t + i) % 4 stays within 0 to 3, so the optional has a value. The offset t makes
      // neighbouring threads write different values at the same step.
      for (int i = 0; i < 300; ++i) manager->setVpnStatus(*vpnStatusFromRawValue((t + i) % 4));
    });
  }
  for (auto& w : writers) w.join();
  auto heard = delegate->heard();
  // 8 threads with 300 writes each: 2400 notices, so none is merged or lost even when the value
  // repeats.
  ASSERT_EQ(heard.size(), 8u * 300u);
  // If storing and notifying could interleave between threads, the last notice might carry a value
  // that another write had already replaced.
  EXPECT_EQ(heard.back(), manager->vpnStatus());
}

// A delegate that writes again from its own call is not dead-locked.
TEST(HelperManagerStatusTest, DelegateMayWriteTheStatus) {
  auto manager = std::make_shared<BareHelperManager>(HelperManagerOptions{});
  // Writes the status again from inside the notice, which would block for good if the manager held
  // a plain lock during the call. The second notice is for on, which triggers no further write, so
  // the recursion ends.
  struct Rewriter : HelperManagerDelegate {
    HelperManager* manager = nullptr;
    std::vector<VPNStatus> heard;
    void vpnStatusDidChange(VPNStatus status) override {
      // Recorded before the nested write, so connecting stands in front of on.
      heard.push_back(status);
      if (status == VPNStatus::connecting) manager->setVpnStatus(VPNStatus::on);
    }
  };
  auto delegate = std::make_shared<Rewriter>();
  delegate->manager = manager.get();
  manager->setDelegate(delegate);
  manager->setVpnStatus(VPNStatus::connecting);
  EXPECT_EQ(delegate->heard, (std::vector<VPNStatus>{VPNStatus::connecting, VPNStatus::on}));
  EXPECT_EQ(manager->vpnStatus(), VPNStatus::on);
}

// ---- Against a daemon ----

class HelperManagerConnectionTest : public ::testing::Test {
 protected:
  // The logger delegate is shared by the whole process, so each test installs its own and
  // TearDown() takes it out again.
  void SetUp() override { logger_kit::LoggerKit::shared().setDelegate(logger_); }
  void TearDown() override {
    // The server goes first, so it no longer serves while the logging is taken down.
    server_.reset();
    logger_kit::LoggerKit::shared().setDelegate(nullptr);
  }

  std::filesystem::path socketPath() const { return dir_.path() / "run" / "helper.sock"; }
  std::filesystem::path configFolder() const { return dir_.path() / "config"; }

  // Called by the tests themselves, as some need the time before a daemon exists.
  void startServer() {
    ipc::ServerOptions options;
    options.socket_path = socketPath();
    options.allowed_uids_path = dir_.path() / "allowed-uids";
    options.use_activation = false;
    auto server = ipc::Server::start(options, daemon_);
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }

  HelperManagerOptions options(std::chrono::milliseconds callLimit = 30s) const {
    HelperManagerOptions o;
    o.connection.socketPath = socketPath();
    // The server runs in this process, so the uid the manager must find at the other end is our
    // own.
    o.connection.serverUid = ::geteuid();
    o.connection.connectLimit = 2s;
    // Both limits lie below the 60 s that version() waits, so a call that runs into its limit
    // shows up as an error text and not as "<no answer>".
    o.connection.callLimit = callLimit;
    // The folder is captured by value, so the callback does not depend on the fixture.
    o.configFolder = [folder = configFolder()] { return std::optional(folder); };
    return o;
  }

  std::shared_ptr<BareHelperManager> makeManager(HelperManagerOptions o) {
    auto manager = std::make_shared<BareHelperManager>(std::move(o));
    // Set before the test touches the status: a test that then calls setVpnStatus() finds its own
    // write at the front of heard().
    manager->setDelegate(delegate_);
    return manager;
  }

  // The version, or the text of the error that ended the query.
  static std::string version(const std::shared_ptr<HelperManager>& manager) {
    auto future = manager->getHelperVersion();
    if (future.wait_for(60s) != std::future_status::ready) return "<no answer>";
    try {
      return future.get().value_or("<none>");
    } catch (const HelperError& e) {
      return std::string("error: ") + e.what();
    }
  }

  std::vector<std::string> linesStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& m : logger_->messages()) {
      if (startsWith(m, prefix)) out.push_back(m);
    }
    return out;
  }

  TempDir dir_;
  // Declared before server_, which is started with it: members are destroyed in reverse order, so
  // the server is gone before the daemon it calls.
  ScriptedDaemon daemon_;
  std::unique_ptr<ipc::Server> server_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(HelperManagerConnectionTest, TwoRequestsShareOneConnection) {
  startServer();
  // The scripted reply stays in place for its selector, so both version queries below are answered
  // by it.
  daemon_.script(std::string(ipc::selector::kGetVersion), std::string("11.0"));
  auto manager = makeManager(options());
  auto first = manager->helperProxy();
  auto second = manager->helperProxy();
  EXPECT_EQ(first->connection(), second->connection());
  // The connection is made by the first call, not by the proxy; that is why a proxy can be had
  // without a daemon.
  EXPECT_EQ(daemon_.accepted(), 0) << "making a proxy contacts nobody";

  EXPECT_EQ(version(manager), "11.0");
  EXPECT_EQ(version(manager), "11.0");
  EXPECT_EQ(daemon_.accepted(), 1);
  EXPECT_EQ(manager->connection(), first->connection());
  EXPECT_EQ(manager->connection()->connectCount(), 1);

  auto calls = daemon_.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.sel, ipc::selector::kGetVersion);
    // The folder comes from the configFolder option, and the manager sends it along with the
    // version query.
    EXPECT_EQ(call.args, std::vector<ipc::Argument>{configFolder().string()});
    EXPECT_TRUE(call.reply);
  }
  // Asking for the version leaves the status alone.
  EXPECT_TRUE(delegate_->heard().empty());
}

TEST_F(HelperManagerConnectionTest, NoConfigFolderSendsNone) {
  startServer();  // answers null, as the daemon does without a folder
  auto o = options();
  o.configFolder = [] { return std::optional<std::filesystem::path>(); };
  auto manager = makeManager(o);
  EXPECT_EQ(version(manager), "<none>");
  ASSERT_EQ(daemon_.calls().size(), 1u);
  // A missing folder travels as an empty optional, which the daemon can tell from an empty string.
  EXPECT_EQ(daemon_.calls()[0].args, std::vector<ipc::Argument>{std::nullopt});
}

// Without a daemon a proxy is still made; the first call drops the connection, turns the
// status off once unless it was off, and fails at once. The next request connects anew.
TEST_F(HelperManagerConnectionTest, NoDaemon) {
  for (auto before :
       {VPNStatus::off, VPNStatus::connecting, VPNStatus::on, VPNStatus::disconnecting}) {
    SCOPED_TRACE(rawValue(before));
    // A fresh logger for each round, so that the count of two lines below does not include earlier
    // rounds.
    auto logger = std::make_shared<RecordingLogger>();
    logger_kit::LoggerKit::shared().setDelegate(logger);
    auto manager = std::make_shared<BareHelperManager>(options());
    // Written before the delegate is set, so the delegate hears only what the failed call causes.
    manager->setVpnStatus(before);
    auto delegate = std::make_shared<RecordingDelegate>();
    manager->setDelegate(delegate);

    auto proxy = manager->helperProxy();
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(version(manager), "error: unable to create Helper proxy");
    EXPECT_EQ(manager->connection(), nullptr);
    // The proxy made before the call keeps the dropped connection, now marked as invalidated,
    // while the manager holds none.
    EXPECT_TRUE(proxy->connection()->isInvalidated());
    EXPECT_EQ(manager->vpnStatus(), VPNStatus::off);
    if (before == VPNStatus::off) {
      EXPECT_TRUE(delegate->heard().empty());
    } else {
      EXPECT_EQ(delegate->heard(), std::vector<VPNStatus>{VPNStatus::off});
    }
    auto lines = logger->lines();
    // Two lines in a fixed order: first the reason, naming the socket path, then the invalidation
    // it led to.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(startsWith(lines[0].message, "Failed to get proxy: ")) << lines[0].message;
    EXPECT_NE(lines[0].message.find(socketPath().string()), std::string::npos);
    EXPECT_EQ(lines[0].level, logger_kit::Level::error);
    EXPECT_EQ(lines[1].message, "XPC Connection Invalidated");
    EXPECT_EQ(lines[1].level, logger_kit::Level::error);

    auto next = manager->helperProxy();
    EXPECT_NE(next->connection(), proxy->connection());
    // The new connection has not tried the socket yet, so it counts as valid although there is
    // still no daemon.
    EXPECT_FALSE(next->connection()->isInvalidated());
  }
  // Once the daemon is there, the next request is served.
  auto manager = makeManager(options());
  EXPECT_EQ(version(manager), "error: unable to create Helper proxy");
  // The server starts after the first failure, and the same manager reaches it without being
  // rebuilt.
  startServer();
  daemon_.script(std::string(ipc::selector::kGetVersion), std::string("11.0"));
  EXPECT_EQ(version(manager), "11.0");
}

// A reply that never comes ends the call at the limit; when it comes later it is dropped and
// the connection goes on serving.
TEST_F(HelperManagerConnectionTest, ReplyThatNeverComes) {
  startServer();
  // The daemon takes the call but keeps its reply back until release().
  daemon_.hold(std::string(ipc::selector::kGetVersion));
  // A limit of 200 ms keeps the wait short; the default here is 30 s.
  auto manager = makeManager(options(200ms));
  manager->setVpnStatus(VPNStatus::on);

  EXPECT_EQ(version(manager), "error: unable to create Helper proxy");
  daemon_.script(std::string(ipc::selector::kGetVersion), std::string("11.0"));
  // The reply to the call given up on arrives now. The next query must read "11.0" and not "late",
  // so a reply has to be matched to its own call.
  daemon_.release(ipc::Value{std::string("late")});
  EXPECT_EQ(version(manager), "11.0");
  EXPECT_EQ(version(manager), "11.0");

  EXPECT_EQ(manager->vpnStatus(), VPNStatus::on);
  // The one entry is the test's own write: a call that times out says nothing about the VPN, so
  // the status stays on.
  EXPECT_EQ(delegate_->heard(), std::vector<VPNStatus>{VPNStatus::on});
  // The timeout did not cost the connection, and no line was logged, although the error text is
  // the same as without a daemon.
  EXPECT_EQ(daemon_.accepted(), 1);
  EXPECT_FALSE(manager->connection()->isInvalidated());
  EXPECT_TRUE(linesStartingWith("Failed to get proxy").empty());
  EXPECT_TRUE(linesStartingWith("XPC Connection").empty());
}

// Dropping the connection (what the installer does) is an invalidation: off once unless off,
// and the next request makes a new connection. A notice about the old one leaves the new alone.
TEST_F(HelperManagerConnectionTest, DroppedConnectionAndLateNotices) {
  startServer();
  daemon_.script(std::string(ipc::selector::kGetVersion), std::string("11.0"));
  auto manager = makeManager(options());
  manager->setVpnStatus(VPNStatus::connecting);
  // Kept beyond the drop, to stand for a caller that still holds a proxy on the old connection.
  auto old = manager->helperProxy();
  EXPECT_EQ(version(manager), "11.0");

  manager->dropConnection();
  EXPECT_EQ(manager->connection(), nullptr);
  // The status was connecting, so the drop turns it off; the first entry is the test's own write.
  EXPECT_EQ(delegate_->heard(), (std::vector<VPNStatus>{VPNStatus::connecting, VPNStatus::off}));
  EXPECT_EQ(linesStartingWith("XPC Connection Invalidated").size(), 1u);

  auto fresh = manager->helperProxy();
  ASSERT_NE(fresh->connection(), old->connection());
  old->connection()->invalidate();  // a second notice: nothing more happens
  // A call through the old proxy fails. It neither revives the old connection nor touches the one
  // the manager now holds.
  auto stale = old->getVersion(std::nullopt);
  EXPECT_FALSE(stale);
  EXPECT_EQ(manager->connection(), fresh->connection());
  EXPECT_FALSE(fresh->connection()->isInvalidated());
  EXPECT_EQ(version(manager), "11.0");
  // Two connections reached the daemon, the old one and the fresh one; the stale call added none.
  EXPECT_EQ(daemon_.accepted(), 2);
  // Still the two entries from before: the late notice did not turn the status off again or log a
  // second line.
  EXPECT_EQ(delegate_->heard().size(), 2u);
  EXPECT_EQ(linesStartingWith("XPC Connection Invalidated").size(), 1u);
}

// Each method the application sends: its selector, its arguments, whether it wants a reply, and
// how the reply reads; a reply of the wrong kind is a failure, not a value.
TEST_F(HelperManagerConnectionTest, ProxyMethods) {
  namespace sel = ipc::selector;
  startServer();
  auto manager = makeManager(options());
  auto proxy = manager->helperProxy();
  ipc::ErrorValue coreError{"TarvonicKit.Tarvonic.Error", 4, "vpn core load config error"};

  daemon_.script(std::string(sel::kStopTarvonic), true);
  daemon_.script(std::string(sel::kReloadTarvonic), false);
  daemon_.script(std::string(sel::kTakeOverDNS), true);
  // A string where a Boolean is due: the reply arrives, but the proxy reports BadFrame instead of
  // making a value of it.
  daemon_.script(std::string(sel::kRestoreDNS), std::string("not a Boolean"));
  daemon_.script(std::string(sel::kStartTarvonic), coreError);
  daemon_.script(std::string(sel::kGetVersion), true);

  EXPECT_EQ(proxy->stopTarvonic(), true);
  EXPECT_EQ(proxy->reloadTarvonic(), false);
  EXPECT_EQ(proxy->takeOverDNS(), true);
  auto restore = proxy->restoreDNS();
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().kind, ipc::ErrorKind::BadFrame);
  auto start = proxy->startTarvonic("/home/u/config", "/home/u/config/tarvonic.toml", "key");
  // The result has two layers: the outer one tells whether the call got through, the inner
  // optional holds the error the core reported. A failed start is therefore a successful call with
  // a value inside.
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, coreError);
  EXPECT_FALSE(proxy->getVersion("/x"));
  // These two ask for no reply, so success means that the request was sent, not that the daemon
  // carried it out.
  EXPECT_TRUE(proxy->uninstall());
  EXPECT_TRUE(proxy->signOut());
  // A null reply is how the daemon reports a start without error; it becomes an empty inner
  // optional.
  daemon_.script(std::string(sel::kStartTarvonic), ipc::Value{});
  auto started = proxy->startTarvonic("h", "c", "");
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->has_value());

  // Six calls with replies, two without and the second start make nine. The wait is there because
  // a request without a reply can still be on its way when its method returns.
  ASSERT_TRUE(daemon_.waitForCalls(9));
  auto calls = daemon_.calls();
  const struct {
    std::string_view sel;
    std::vector<ipc::Argument> args;
    bool reply;
  } expected[] = {
      {sel::kStopTarvonic, {}, true},
      {sel::kReloadTarvonic, {}, true},
      {sel::kTakeOverDNS, {}, true},
      {sel::kRestoreDNS, {}, true},
      {sel::kStartTarvonic,
       {std::string("/home/u/config"), std::string("/home/u/config/tarvonic.toml"),
        std::string("key")},
       true},
      {sel::kGetVersion, {std::string("/x")}, true},
      {sel::kUninstall, {}, false},
      {sel::kSignOut, {}, false},
      {sel::kStartTarvonic, {std::string("h"), std::string("c"), std::string("")}, true},
  };
  // A fatal check, since the loop uses the same index for both lists.
  ASSERT_EQ(calls.size(), std::size(expected));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].sel, expected[i].sel) << i;
    EXPECT_EQ(calls[i].args, expected[i].args) << i;
    EXPECT_EQ(calls[i].reply, expected[i].reply) << i;
  }
  EXPECT_EQ(daemon_.accepted(), 1);
  EXPECT_TRUE(delegate_->heard().empty());
}

// ---- A daemon in a process of its own ----

class HelperManagerDaemonProcessTest : public HelperManagerConnectionTest {
 protected:
  // Starts the daemon program on the fixture's socket and returns once it listens, so a caller can
  // connect at once. The prefix is put in front of the command, which lets a wrapper such as
  // setpriv run it under another uid.
  std::unique_ptr<Child> startDaemon(const std::string& mode,
                                     const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {HELPER_TEST_DAEMON, socketPath().string(),
                             (dir_.path() / "allowed-uids").string(), mode});
    // Each run writes to a file of its own: the word "listening" left by an earlier daemon would
    // otherwise end the wait below too soon.
    auto child =
        std::make_unique<Child>(argv, dir_.path() / ("daemon-" + std::to_string(++runs_) + ".out"));
    EXPECT_TRUE(child->started());
    EXPECT_TRUE(wait_until([&] { return child->output().find("listening") != std::string::npos; }))
        << child->output();
    return child;
  }
  int runs_ = 0;
};

// The daemon killed during a call: the interruption is logged, the status turns off once (not
// at all when off), the pending call fails at once, and the next call reconnects through the
// same connection. While on, one restore of the DNS the daemon left follows, and its failure is
// logged.
TEST_F(HelperManagerDaemonProcessTest, DaemonKilledDuringACall) {
  for (auto before : {VPNStatus::on, VPNStatus::off}) {
    SCOPED_TRACE(rawValue(before));
    auto logger = std::make_shared<RecordingLogger>();
    logger_kit::LoggerKit::shared().setDelegate(logger);
    auto manager = std::make_shared<BareHelperManager>(options());
    manager->setVpnStatus(before);
    auto delegate = std::make_shared<RecordingDelegate>();
    manager->setDelegate(delegate);

    // In this mode the call is taken but not answered, so it is still pending when the process is
    // killed.
    auto daemon = startDaemon("--silent");
    auto proxy = manager->helperProxy();
    // getVersion() blocks until a reply or a failure, so it runs on another thread while this one
    // kills the daemon.
    auto pending = std::async(std::launch::async, [&] { return proxy->getVersion("/c"); });
    // The daemon prints a line for a call it has received. Killing it earlier could hit the
    // connect instead, which is a different failure.
    ASSERT_TRUE(wait_until([&] { return daemon->output().find("call ") != std::string::npos; }));
    ::kill(daemon->pid(), SIGKILL);
    daemon->wait(10s);
    auto failed = pending.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ipc::ErrorKind::Closed) << "fails at once, not at the limit";

    // The interruption is handled on the connection's reader, which may come after the call
    // has failed.
    const std::size_t lines = before == VPNStatus::on ? 2 : 1;
    // Waits for all the effects together, the lines, the status and the notice, because they do
    // not become visible at one moment.
    ASSERT_TRUE(wait_until([&] {
      return logger->messages().size() >= lines && manager->vpnStatus() == VPNStatus::off &&
             (before == VPNStatus::off || !delegate->heard().empty());
    })) << ::testing::PrintToString(logger->messages());
    if (before == VPNStatus::on) {
      // This manager's restore answers false, as with no daemon to answer it.
      EXPECT_EQ(logger->messages(),
                (std::vector<std::string>{
                    std::string(kInterrupted),
                    "restore DNS failed after the Helper stopped; names may not resolve"}));
      EXPECT_EQ(delegate->heard(), std::vector<VPNStatus>{VPNStatus::off});
    } else {
      EXPECT_EQ(logger->messages(), std::vector<std::string>{std::string(kInterrupted)});
      EXPECT_TRUE(delegate->heard().empty());
    }

    // A new daemon takes over the same socket path, which is where the connection goes on its next
    // call.
    auto again = startDaemon("11.0");
    EXPECT_EQ(version(manager), "11.0");
    EXPECT_EQ(manager->connection(), proxy->connection());
    // An interruption differs from an invalidation: the connection object stays with the manager
    // and connects a second time, where an invalidated one would have been replaced.
    EXPECT_EQ(manager->connection()->connectCount(), 2);
    EXPECT_FALSE(manager->connection()->isInvalidated());
    // Ended before the next round, which starts its own daemon on the same path.
    again->terminate();
    again->wait(10s);
  }
}

// A socket served by another uid gets no frame: the key and the user's paths travel in them.
TEST_F(HelperManagerDaemonProcessTest, ServerUnderAnotherUidReceivesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon under another uid";
  constexpr uid_t kNobody = 65534;
  auto serverHome = dir_.path() / "run";
  ASSERT_EQ(::mkdir(serverHome.c_str(), 0755), 0);
  // The daemon runs as this uid and has to create its socket in the folder, so the folder must
  // belong to it.
  ASSERT_EQ(::chown(serverHome.c_str(), kNobody, kNobody), 0);
  auto daemon = startDaemon("11.0", {"setpriv", "--reuid=" + std::to_string(kNobody),
                                     "--regid=" + std::to_string(kNobody), "--clear-groups"});
  auto o = options();
  // The manager expects root at the other end, while the socket is served by 65534.
  o.connection.serverUid = 0;
  auto manager = makeManager(o);
  manager->setVpnStatus(VPNStatus::on);

  EXPECT_EQ(version(manager), "error: unable to create Helper proxy");
  // The refused peer counts as a failed connection, so the status goes from on to off as it does
  // without a daemon.
  EXPECT_EQ(manager->vpnStatus(), VPNStatus::off);
  auto failures = linesStartingWith("Failed to get proxy: ");
  ASSERT_EQ(failures.size(), 1u);
  // The log line names the uid that was found, which tells this refusal from a missing socket.
  EXPECT_NE(failures[0].find("65534"), std::string::npos) << failures[0];

  daemon->terminate();
  daemon->wait(10s);
  // Read after the daemon has ended, when its output is complete: no line for a call means that no
  // request reached it.
  EXPECT_EQ(daemon->output().find("call "), std::string::npos) << daemon->output();
}

}  // namespace
}  // namespace zyvra::testing
