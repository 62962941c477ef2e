// The takeover and restore over a recording stand-in of the DNS settings: what is saved, the
// exact backup bytes, what is set back, and the clean-up of services left at the tunnel.
#include "dns_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dravik-tracing/tests/child_process.hpp"
#include "fake_dns_settings.hpp"
#include "log_capture.hpp"
#include "path_util.hpp"

namespace zyvra::daemon {
namespace {

using tarvonic::testing::read_file;
using tarvonic::testing::TempDir;
using testing::FakeDnsSettings;
using Set = FakeDnsSettings::Set;
using Services = std::map<std::string, std::string>;

const std::string kTunnel(kTunnelDnsAddress);

// Gives each test a manager over a fake it can inspect, with the backup file kept in a temporary
// folder. The folders in PathUtil are static state that outlives the test, so TearDown puts the
// defaults back for whatever runs next in the process.
class DNSManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { PathUtil::setFolders(dir_.path() / "run", dir_.path() / "state"); }
  void TearDown() override {
    PathUtil::setFolders(std::string(PathUtil::kWorkingFolder),
                         std::string(PathUtil::kStateFolder));
  }
  std::filesystem::path backupPath() const { return PathUtil::backupDNSPath(); }
  bool backupExists() const { return std::filesystem::exists(backupPath()); }
  // Writes the text as it stands, so a test can also plant a backup that the manager itself would
  // not produce.
  void writeBackup(const std::string& text) const {
    std::ofstream(backupPath(), std::ios::binary) << text;
  }

  TempDir dir_;
  // Declared before settings_ and manager_ because both are initialised from it. The manager
  // shares this same object, so what a test sets through settings_ is what the manager reads.
  std::shared_ptr<FakeDnsSettings> fake_ = std::make_shared<FakeDnsSettings>();
  FakeDnsSettings& settings_ = *fake_;
  DNSManager manager_{fake_};
};

TEST_F(DNSManagerTest, TakeoverSavesEachServiceAndRestoreSetsItBack) {
  struct Case {
    const char* what;
    std::vector<std::string> active;
    Services before;  // a missing service gives no usable answer
    std::string backup;
    std::vector<Set> restored;
  };
  const Case cases[] = {
      {"no servers of its own", {"Wi-Fi"}, {{"Wi-Fi", ""}}, R"({"Wi-Fi":""})", {{"Wi-Fi", {}}}},
      {"no usable answer", {"Wi-Fi"}, {}, R"({"Wi-Fi":""})", {{"Wi-Fi", {}}}},
      {"two servers",
       {"Ethernet"},
       {{"Ethernet", "1.1.1.1 8.8.8.8"}},
       R"({"Ethernet":"1.1.1.1 8.8.8.8"})",
       {{"Ethernet", {"1.1.1.1", "8.8.8.8"}}}},
      {"the tunnel beside another address",
       {"Wi-Fi"},
       {{"Wi-Fi", "6.6.6.6 1.1.1.1"}},
       R"({"Wi-Fi":"6.6.6.6 1.1.1.1"})",
       {{"Wi-Fi", {"6.6.6.6", "1.1.1.1"}}}},
      {"already at the tunnel",
       {"Wi-Fi"},
       {{"Wi-Fi", "6.6.6.6"}},
       R"({"Wi-Fi":""})",
       {{"Wi-Fi", {}}}},
      {"names with blanks, quotes and parentheses",
       {"Thunderbolt Bridge", "Bob's \"USB\" (AX88179)"},
       {{"Thunderbolt Bridge", "10.0.0.1"}, {"Bob's \"USB\" (AX88179)", "fe80::1"}},
       R"j({"Bob's \"USB\" (AX88179)":"fe80::1","Thunderbolt Bridge":"10.0.0.1"})j",
       {{"Thunderbolt Bridge", {"10.0.0.1"}}, {"Bob's \"USB\" (AX88179)", {"fe80::1"}}}},
      {"no active services", {}, {}, "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.active = c.active;
    settings_.current = c.before;
    // The rows share one fake, so the sets of the row before must not be counted in this one.
    settings_.clearSets();

    manager_.takeOverDNS(kTunnel);
    EXPECT_EQ(read_file(backupPath()), c.backup);
    std::vector<Set> takenOver;
    // The takeover sets services in the order in which they were listed, each to the tunnel alone.
    for (const auto& service : c.active) takenOver.push_back({service, {kTunnel}});
    EXPECT_EQ(settings_.sets(), takenOver);

    settings_.clearSets();
    manager_.restoreDNS();
    if (c.active.empty()) {
      // Nothing to restore to: the backup stays for a later restore.
      EXPECT_TRUE(backupExists());
      // Removed by hand because this restore keeps the file, which would otherwise reach into a
      // row added after it.
      std::filesystem::remove(backupPath());
    } else {
      EXPECT_FALSE(backupExists());
    }
    EXPECT_EQ(settings_.sets(), c.restored);
  }
}

TEST_F(DNSManagerTest, TakeoverAndRestoreLogTheServicesTheyMeet) {
  testing::LogCapture log;
  settings_.active = {{"Wi-Fi", "Thunderbolt Bridge", "Bob's \"USB\"", "two\nlines\\"}};
  manager_.takeOverDNS(kTunnel);
  manager_.restoreDNS();
  // Without a backup the restore has nothing to report.
  manager_.restoreDNS();
  // In this raw string \n is a backslash and a letter: the log escapes quotes, line breaks and
  // backslashes, so an odd service name cannot split a log line.
  const std::string names = R"(["Wi-Fi", "Thunderbolt Bridge", "Bob's \"USB\"", "two\nlines\\"])";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"takeOverDNS allNetworkNames is " + names,
                                                      "restoreDNS allNetworkNames is " + names}));
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, logger_kit::Level::debug);
}

TEST_F(DNSManagerTest, SecondTakeoverLosesTheServersOfTheFirst) {
  settings_.active = {{"Wi-Fi"}};
  settings_.current = {{"Wi-Fi", "192.168.1.1"}};
  manager_.takeOverDNS(kTunnel);
  manager_.takeOverDNS(kTunnel);
  EXPECT_EQ(read_file(backupPath()), R"({"Wi-Fi":""})");
  settings_.clearSets();
  manager_.restoreDNS();
  EXPECT_EQ(settings_.sets(), (std::vector<Set>{{"Wi-Fi", {}}}));
  EXPECT_EQ(settings_.current["Wi-Fi"], "");
}

TEST_F(DNSManagerTest, RestoreWithoutAUsableBackupClearsExactlyTheTunnel) {
  struct Case {
    const char* what;
    std::optional<std::string> backup;  // none: no file
    bool kept;
  };
  // A missing file and an unusable one lead to the same clean-up, but an unusable file stays on
  // disk with its bytes unchanged. JSON that parses is still unusable when it is empty, is no
  // object or holds a value that is no string.
  const Case cases[] = {
      {"no backup file", std::nullopt, false}, {"not JSON", "Wi-Fi=1.1.1.1", true},
      {"an empty object", "{}", true},         {"a value that is no text", R"({"Wi-Fi":1})", true},
      {"an array", R"(["Wi-Fi"])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.active = {{"Wi-Fi", "Ethernet", "USB", "Bridge"}};
    settings_.current = {
        {"Wi-Fi", "6.6.6.6"}, {"Ethernet", "1.1.1.1"}, {"USB", "6.6.6.6 1.1.1.1"}, {"Bridge", ""}};
    settings_.clearSets();
    if (c.backup) writeBackup(*c.backup);

    manager_.restoreDNS();
    EXPECT_EQ(settings_.sets(), (std::vector<Set>{{"Wi-Fi", {}}}));
    EXPECT_EQ(backupExists(), c.kept);
    if (c.kept) {
      EXPECT_EQ(read_file(backupPath()), *c.backup);
    }
    std::filesystem::remove(backupPath());
  }
}

// Wi-Fi gets its saved servers back. Ethernet has no entry but sits at the tunnel, so the clean-up
// clears it. USB and Gone have entries but are not active, so they are not touched, and the backup
// is removed all the same.
TEST_F(DNSManagerTest, RestoreTouchesOnlyActiveServicesAndThenCleansUp) {
  writeBackup(R"({"Gone":"1.1.1.1","Wi-Fi":"2.2.2.2 3.3.3.3","USB":""})");
  settings_.active = {{"Wi-Fi", "Ethernet"}};
  settings_.current = {{"Wi-Fi", "6.6.6.6"}, {"Ethernet", "6.6.6.6"}, {"Gone", "6.6.6.6"}};

  manager_.restoreDNS();
  EXPECT_EQ(settings_.sets(),
            (std::vector<Set>{{"Wi-Fi", {"2.2.2.2", "3.3.3.3"}}, {"Ethernet", {}}}));
  EXPECT_EQ(settings_.current["Gone"], "6.6.6.6");
  EXPECT_FALSE(backupExists());
}

TEST_F(DNSManagerTest, UnreadableServicesChangeNothing) {
  writeBackup(R"({"Wi-Fi":"1.1.1.1"})");
  using Active = std::optional<std::vector<std::string>>;
  // No value means that the services could not be read, an empty list that there are none. Either
  // way the restore has nothing to work on and keeps the backup.
  for (const Active& active : {Active(), Active(std::vector<std::string>{})}) {
    settings_.active = active;
    manager_.restoreDNS();
    EXPECT_TRUE(backupExists());
  }
  settings_.active = std::nullopt;
  // A takeover that cannot list the services must leave the earlier backup as it is, not replace
  // it with an empty one.
  manager_.takeOverDNS(kTunnel);
  EXPECT_EQ(read_file(backupPath()), R"({"Wi-Fi":"1.1.1.1"})");
  EXPECT_TRUE(settings_.sets().empty());
}

TEST_F(DNSManagerTest, TakeoverAnswersWhetherEveryServiceWasTakenOver) {
  using Active = std::optional<std::vector<std::string>>;
  // An empty list is a success because there was nothing to take over, whereas a list that cannot
  // be read is a failure. One failing service is enough to make the whole answer false.
  const struct {
    const char* what;
    Active active;
    std::vector<std::string> failing;
    bool answer;
  } cases[] = {
      {"every set took effect", Active({"Wi-Fi", "Ethernet"}), {}, true},
      {"no service at all", Active(std::vector<std::string>{}), {}, true},
      {"one set failed", Active({"Wi-Fi", "Ethernet"}), {"Ethernet"}, false},
      {"the services cannot be read", Active(), {}, false},
  };
  for (const auto& c : cases) {
    settings_.active = c.active;
    settings_.failing = c.failing;
    // A new capture for each row keeps an error logged by an earlier row out of this one.
    testing::LogCapture log;
    EXPECT_EQ(manager_.takeOverDNS(kTunnel), c.answer) << c.what;
    // A failure is never silent.
    bool logged = false;
    for (const auto& line : log.lines()) logged |= line.level == logger_kit::Level::error;
    // Checked in both directions: a failure logs an error, and a success logs none.
    EXPECT_EQ(logged, !c.answer) << c.what;
  }
}

TEST_F(DNSManagerTest, TakeoverToNoAddressClearsTheServices) {
  settings_.active = {{"Wi-Fi"}};
  settings_.current = {{"Wi-Fi", "1.1.1.1"}};
  manager_.takeOverDNS("");
  EXPECT_EQ(read_file(backupPath()), R"({"Wi-Fi":"1.1.1.1"})");
  // An empty address becomes an empty server list, not a list with one empty entry.
  EXPECT_EQ(settings_.sets(), (std::vector<Set>{{"Wi-Fi", {}}}));
}

// The byte 0xff cannot occur in UTF-8, so the name does not fit into the JSON backup. The older
// backup goes as well, so a later restore cannot apply stale servers, and the takeover itself
// still happens.
TEST_F(DNSManagerTest, NameThatIsNoUtf8TakesOverWithoutABackup) {
  writeBackup(R"({"Wi-Fi":"1.1.1.1"})");
  settings_.active = {{"bad\xff"}};
  manager_.takeOverDNS(kTunnel);
  EXPECT_FALSE(backupExists());
  EXPECT_EQ(settings_.sets(), (std::vector<Set>{{"bad\xff", {kTunnel}}}));
}

// The first operation is held inside its first call while the second thread is on its way; a
// manager without its lock lets the second one's calls land in between.
TEST_F(DNSManagerTest, TakeoverAndRestoreOnTwoThreadsDoNotInterleave) {
  settings_.active = {{"Wi-Fi", "Ethernet"}};
  settings_.current = {{"Wi-Fi", "1.1.1.1"}, {"Ethernet", "2.2.2.2"}};
  std::atomic<bool> secondStarted = false;
  std::atomic<bool> held = false;
  settings_.onCall = [&](const std::string&) {
    // Only the first call to get here is held; exchange returns true for every later one, which
    // passes straight through.
    if (held.exchange(true)) return;
    while (!secondStarted) std::this_thread::yield();
    // Gives the second thread, which has only just set its flag, time to reach the manager while
    // the first is still inside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  std::thread first([&] { manager_.takeOverDNS(kTunnel); });
  while (!held) std::this_thread::yield();
  // Started only once the first thread is inside a call, which settles that the takeover comes
  // before the restore.
  std::thread second([&] {
    secondStarted = true;
    manager_.restoreDNS();
  });
  first.join();
  second.join();

  // The restore reads the servers after setting them: that is its clean-up looking for services
  // still at the tunnel. Both have their own servers again by then, so no further set follows.
  const std::vector<std::string> expected = {// the takeover
                                             "activeServices", "servers Wi-Fi", "servers Ethernet",
                                             "setServers Wi-Fi", "setServers Ethernet",
                                             // the restore
                                             "activeServices", "setServers Wi-Fi",
                                             "setServers Ethernet", "servers Wi-Fi",
                                             "servers Ethernet"};
  EXPECT_EQ(settings_.calls(), expected);
  EXPECT_EQ(settings_.current, (Services{{"Wi-Fi", "1.1.1.1"}, {"Ethernet", "2.2.2.2"}}));
}

}  // namespace
}  // namespace zyvra::daemon
