// The country database copy and the diagnostics bundle, against real files and zipinfo.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "TarvonicConfigCrypto/config_crypto.hpp"
#include "config/path_constant.hpp"
#include "global/db_utils.hpp"
#include "global/log_utils.hpp"
#include "global/logger_manager.hpp"
#include "platform/channel_utils.hpp"
#include "platform/platform_native_utils.hpp"
#include "qt_test_env.hpp"
#include "tools/file_utils.hpp"
#include "zyvra/builtin_aes.hpp"

// POSIX leaves this declaration to the program. run() passes it on, so the spawned tools get the
// test's own environment.
extern char** environ;

namespace appcore::global {
namespace {

namespace fs = std::filesystem;
namespace mc = zyvra::method_channel;
using appcore::testing::attempt;
using config::PathConstant;

// Static initialisation registers the environment before the tests start. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// Gives each test an empty folder of its own and points the process-wide paths and logger at it.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        appcore::testing::QtEnvironment::root() /
        ("storage-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    PathConstant::init(folder_.string());
    LoggerManager::instance().initWithConfigDir(folder_.string());
    // The logger is one object for all tests; emptying its log makes logTexts() start with this
    // test's own lines.
    LoggerManager::instance().clearOperationLogs();
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Cuts each line after its first "---". The date in front has only single hyphens, so the search
  // cannot stop there.
  std::vector<std::string> logTexts() const {
    std::vector<std::string> texts;
    for (const auto& line : LoggerManager::instance().readOperationLogs())
      texts.push_back(line.substr(line.find("---") + 3));
    return texts;
  }
  // Runs a program found through PATH and returns what it wrote to standard output. The exit
  // status is collected to reap the child but is not reported.
  static std::string run(const std::vector<std::string>& argv) {
    int pipe[2];
    // With O_CLOEXEC the child loses both pipe ends when the program starts. The copy on
    // descriptor 1 stays open, because dup2 does not carry the flag over.
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    std::vector<char*> args;
    // posix_spawnp wants pointers to non-const characters but does not change them. They point
    // into argv, which outlives the call, and the list must end with a null pointer.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string out;
    char buffer[4096];
    // The parent's write end is closed first, otherwise read() would never report the end. Reading
    // comes before waitpid(), since a child that fills the pipe blocks until someone empties it.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
  }

  fs::path folder_;
};

// ---- the country database ----

TEST_F(StorageTest, TheDatabaseIsCopiedOnceNeverReplacedAndAgainAfterDeletion) {
  DBUtils db;
  ASSERT_TRUE(attempt(db.initMMDB()));
  const fs::path target = folder_ / "GeoIP2-Country.mmdb";
  EXPECT_EQ(db.dbFilePathConnect(), target.string());
  QFile asset(DBUtils::kAssetName);
  ASSERT_TRUE(asset.open(QIODevice::ReadOnly));
  EXPECT_EQ(tools::FileUtils::readFile(target), asset.readAll().toStdString());
  // The first call logs one line before the copy and one after it.
  EXPECT_EQ(logTexts(), (std::vector<std::string>{"不存在_dbFilePathConnect，去copy", "copy结束"}));

  // Different content under the final name: it has to survive, which shows that the presence of
  // the file decides, not what is in it.
  tools::FileUtils::writeFile("older database", target);
  ASSERT_TRUE(attempt(db.initMMDB()));
  EXPECT_EQ(tools::FileUtils::readFile(target), "older database");
  EXPECT_EQ(logTexts().size(), 2u);  // no line for a present file

  fs::remove(target);
  ASSERT_TRUE(attempt(db.copyAssetsFile(target.string(), db.dbFilePathAssets)));
  EXPECT_EQ(fs::file_size(target), static_cast<std::uintmax_t>(asset.size()));
}

TEST_F(StorageTest, AMissingAssetIsAnErrorAndLeavesNoFile) {
  DBUtils db;
  // No resource has this name, so the copy fails at its source.
  db.dbFilePathAssets = ":/assets/none.mmdb";
  EXPECT_FALSE(attempt(db.initMMDB()));
  EXPECT_FALSE(fs::exists(folder_ / "GeoIP2-Country.mmdb"));
}

TEST_F(StorageTest, ACopyKilledMidwayLeavesNothingUnderTheFinalName) {
  // A named pipe as the source lets the test decide how much the child can read, and so stop it at
  // a known stage.
  const fs::path fifo = folder_ / "asset.fifo", target = folder_ / "db" / "GeoIP2-Country.mmdb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The child copies from the pipe; it gets half the asset and is killed while it waits.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit(), so it runs neither the parent's test teardown nor its static
  // destructors. Exceptions are swallowed to keep it from returning into GoogleTest.
  if (child == 0) {
    try {
      FileUtils::copyFile(fifo.string(), target.string());
    } catch (...) {
    }
    ::_exit(0);
  }
  // Opening a pipe for writing blocks until a reader opens it, so this returns only once the child
  // has begun its copy.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // 256 KiB is more than the usual 64 KiB a Linux pipe holds, so the write below completes only
  // after the child has taken in about 192 KiB.
  const std::string half(256 * 1024, 'x');
  ASSERT_EQ(::write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  // Wait until the child has written some of it (into a temporary file, unnamed or not).
  QElapsedTimer clock;
  clock.start();
  const std::string io = "/proc/" + std::to_string(child) + "/io";
  // The proc file lists pairs of key and value; wchar counts the bytes the process has passed to
  // write calls. The answer is true from 65536 bytes on, and false if the key is not found.
  auto written = [&] {
    std::istringstream counters(tools::FileUtils::readFile(io));
    for (std::string key; counters >> key;) {
      std::uint64_t value = 0;
      counters >> value;
      if (key == "wchar:") return value >= 64 * 1024;
    }
    return false;
  };
  // Polls for at most five seconds, so a child that writes nothing fails the check below instead
  // of hanging the test.
  while (!written() && clock.elapsed() < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(written());
  ::kill(child, SIGKILL);
  // The write end stays open until the child is reaped. Closing it earlier would look like the end
  // of the source, and the child could finish its copy normally.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(writer);
  // Shows that the signal ended the child; a copy that had finished or failed would have left
  // through _exit(0).
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(target));

  DBUtils db;  // the next connect copies it whole
  ASSERT_TRUE(attempt(db.copyAssetsFile(target.string(), DBUtils::kAssetName)));
  QFile asset(DBUtils::kAssetName);
  EXPECT_EQ(fs::file_size(target), static_cast<std::uintmax_t>(asset.size()));
}

// ---- the diagnostics bundle ----

struct Member {
  std::string mode;  // as zipinfo shows it, e.g. "-rw-r-----"
  std::string time;  // yyyymmdd.hhmmss
  std::string name;
};

// zipinfo -T: one line per member with its Unix mode, time and name.
std::vector<Member> membersOf(const fs::path& zip, const std::string& listing) {
  (void)zip;
  std::vector<Member> members;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // Skips the header and the totals of zipinfo; member lines begin with the mode, so with '-' or
    // 'd'.
    if (line.empty() || (line[0] != '-' && line[0] != 'd')) continue;
    std::istringstream fields(line);
    Member member;
    std::string skip;
    // The five skipped columns are the version, the system, the size, the type and the method. The
    // name is read as one word, so a name with a space would be cut; the tests use none.
    fields >> member.mode >> skip >> skip >> skip >> skip >> skip >> member.time >> member.name;
    members.push_back(member);
  }
  return members;
}

// Keeps the order of the archive, so comparing the result checks the order as well as the set.
std::vector<std::string> namesOf(const std::vector<Member>& members) {
  std::vector<std::string> names;
  for (const auto& member : members) names.push_back(member.name);
  return names;
}

// Adds the host end of the platform channel to the storage folder, since making a bundle asks the
// host to prepare the crash reports.
class BundleTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    auto ends = mc::MethodChannel::makePair(platform::ChannelUtils::kChannelName,
                                            platform::ChannelUtils::guiLoop(),
                                            platform::ChannelUtils::guiLoop());
    // Kept in the fixture so that a test can put another handler in place.
    host_ = ends.second;
    // The host refreshes the reports folder before it answers.
    host_->setMethodCallHandler([this](const mc::MethodCall& call, mc::MethodResult result) {
      if (call.method != "prepareDiagnosticReports") return result.notImplemented();
      // Written only while the request is answered, so the file reaches the bundle only if the
      // host is asked before the folder is listed.
      tools::FileUtils::writeFile("crash", folder_ / "DiagnosticReports" / "zyvra-1.crash");
      result.success();
    });
    platform::ChannelUtils::setChannel(ends.first);
    platform::PlatformNativeUtils::init();
  }
  void TearDown() override {
    platform::ChannelUtils::setChannel(nullptr);
    StorageTest::TearDown();
  }
  // Creates a file of an exact size; resize_file() pads with zeros, so large ones need no real
  // content. The mode is set last because 0000 would stop the steps before it, and by chmod() so
  // that the umask has no say.
  void file(const fs::path& relative, std::uintmax_t size = 4, mode_t mode = 0644) {
    const fs::path path = folder_ / relative;
    tools::FileUtils::writeFile("data", path);
    fs::resize_file(path, size);
    ::chmod(path.c_str(), mode);
  }
  // Makes a bundle, checks its place and that only its owner can read or write it, and returns its
  // members. It uses EXPECT and an early return, as ASSERT cannot be used in a function that
  // returns a value.
  std::vector<Member> bundle() {
    auto made = attempt(LogUtils::getLogsZip("logs_2025598706.zip"));
    EXPECT_TRUE(made) << made.error();
    if (!made) return {};
    EXPECT_EQ(*made, folder_ / "logs_2025598706.zip");
    struct stat info {};
    EXPECT_EQ(::stat(made->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    return membersOf(*made, run({"zipinfo", "-T", made->string()}));
  }

  std::shared_ptr<mc::MethodChannel> host_;
};

TEST_F(BundleTest, MembersComeInTheirOrderWithTheirTimesAndModes) {
  file("TunnelPerformance/p.json");
  file("DiagnosticReports/a.crash", 4, 0640);
  file("DiagnosticReports/s/b.ips");
  // The link leads back to its own parent folder. Following it would go round in circles, and the
  // expected list has no entry for it.
  fs::create_symlink(folder_ / "DiagnosticReports", folder_ / "DiagnosticReports/s/loop");
  file("tarvonic.toml", 4, 0600);
  // file() leaves "data" there, which is no configuration and would be left out of the bundle, so
  // the text is replaced by a valid one.
  tools::FileUtils::writeFile("port = 1\n", folder_ / "tarvonic.toml");
  file("operation_native.log");
  // The limit here is 15 MiB: 15,728,640 times 1.1 is 17,301,504. For the operation log it is 5
  // MiB, where the same factor gives 5,767,168, so 5,767,169 below is too large.
  file("vpnLog.log", 17'301'504);  // exactly 1.1 times the limit: in
  file("vpnLog.1.log");
  // Not in the expected list: beside the current log only one rotated log goes in.
  file("vpnLog.2.log");
  file("OperationLog/operation.1.log", 5'242'880);
  file("OperationLog/operation.log", 5'767'169);  // one byte over: out
  const std::time_t stamp = 1'714'557'600;        // 2024-05-01 10:00:00 UTC
  const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  // Set after the last write to the file, which would otherwise move the time on again.
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / "tarvonic.toml").c_str(), times, 0), 0);

  const auto members = bundle();
  // Files from the first two folders keep their folder in the name, and the subfolder has an entry
  // of its own; the operation log loses its folder.
  EXPECT_EQ(namesOf(members),
            (std::vector<std::string>{
                "TunnelPerformance/p.json", "DiagnosticReports/a.crash", "DiagnosticReports/s/",
                "DiagnosticReports/s/b.ips", "DiagnosticReports/zyvra-1.crash", "tarvonic.toml",
                "operation_native.log", "vpnLog.log", "vpnLog.1.log", "operation.1.log"}));
  ASSERT_EQ(members.size(), 10u);
  EXPECT_EQ(members[1].mode, "-rw-r-----");
  EXPECT_EQ(members[2].mode.front(), 'd');
  EXPECT_EQ(members[5].mode, "-rw-------");
  // zipinfo shows local time; the test's zone is the machine's.
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y%m%d.%H%M%S", std::localtime(&stamp));
  EXPECT_EQ(members[5].time, expected);
}

TEST_F(BundleTest, TheRotationChoiceAndTheEmptyCases) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> expected;
  };
  // The picks agree with plain name order, not with the numbers: '1' sorts before '2', so
  // vpnLog.10.log wins over vpnLog.2.log, and old-vpnLog.txt comes before vpnLog.1.log.
  const std::vector<Case> cases = {
      {{"vpnLog.2.log", "vpnLog.10.log"}, {"vpnLog.10.log"}},
      {{"vpnLog.log"}, {"vpnLog.log"}},
      {{"vpnLog.1.log", "old-vpnLog.txt"}, {"old-vpnLog.txt"}},
      {{"tarvonic.toml", "OperationLog/operation.log"}, {"tarvonic.toml", "operation.log"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // Replaces the fixture's handler, which would add a crash file to every expected list.
    host_->setMethodCallHandler(
        [](const mc::MethodCall&, mc::MethodResult result) { result.success(); });
    for (const auto& name : c.files) file(name);
    if (fs::exists(folder_ / "tarvonic.toml")) {
      tools::FileUtils::writeFile("port = 1\n", folder_ / "tarvonic.toml");
    }
    EXPECT_EQ(namesOf(bundle()), c.expected) << c.files.front();
  }
  // The folder still holds the files of the last case, which is why operation.log is expected
  // again below.
  file("vpnLog.log", 17'301'505);  // one byte over: the rotated one still goes
  file("vpnLog.1.log");
  fs::remove(folder_ / "tarvonic.toml");
  EXPECT_EQ(namesOf(bundle()), (std::vector<std::string>{"vpnLog.1.log", "operation.log"}));
}

TEST_F(BundleTest, AMemberThatCannotBeReadIsAnErrorAndLeavesNoZip) {
  // A folder under the file's name exists but cannot be read as a file, and this holds for root
  // too.
  fs::create_directories(folder_ / "tarvonic.toml");  // there, but no file to read
  auto made = attempt(LogUtils::getLogsZip("logs_1.zip"));
  ASSERT_FALSE(made);
  // The error has to name the member that failed.
  EXPECT_NE(made.error().find("tarvonic.toml"), std::string::npos) << made.error();
  EXPECT_FALSE(fs::exists(folder_ / "logs_1.zip"));
  if (::geteuid() == 0) return;  // root reads any file
  fs::remove(folder_ / "tarvonic.toml");
  // Here the file is a real one and only its permissions forbid reading.
  file("operation_native.log", 4, 0000);
  EXPECT_FALSE(attempt(LogUtils::getLogsZip("logs_2.zip")));
  EXPECT_FALSE(fs::exists(folder_ / "logs_2.zip"));
}

// The bundle goes out with reports and tickets: the core's file in it keeps its shape, but every
// password (the session token) and token is only its length, sealed file or plain.
TEST_F(BundleTest, TheCoreConfigurationCarriesNoPasswordOrToken) {
  // Sixteen characters long, the number expected below for the password and for auth_token.
  constexpr std::string_view kToken = "tok-9f8e7d6c5b4a";
  // The second password is written with an escape: decoded it is four characters, though five
  // bytes in UTF-8 and nine characters as typed. The length 4 can therefore only come from the
  // parsed value.
  const std::string text =
      "port = 7890\n[dns]\nenable = true\n"
      "[[proxies]]\nname = \"smart\"\npassword = \"" +
      std::string(kToken) +
      "\"\n[[proxies]]\nname = \"line\"\npassword = \"p\\u00e9ss\"\n"
      "[Interface]\nPrivateKey = \"c2VjcmV0\"\n"
      "[extra]\nauth_token = \"" +
      std::string(kToken) + "\"\n";
  // Bundles the folder and returns the text of the configuration member, which unzip -p writes to
  // standard output. The archive is removed so that the next round starts without it.
  const auto zipped = [&] {
    auto made = attempt(LogUtils::getLogsZip("logs_3.zip"));
    EXPECT_TRUE(made) << made.error();
    const std::string member =
        run({"unzip", "-p", (folder_ / "logs_3.zip").string(), "tarvonic.toml"});
    fs::remove(folder_ / "logs_3.zip");
    return member;
  };
  // Both rounds share the same expectations, so a sealed file has to be opened before its values
  // are replaced.
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    tools::FileUtils::writeFile(text, folder_ / "tarvonic.toml");
    if (sealed) {
      ASSERT_TRUE(zyvra::tarvonic_config::encryptConfig(
          folder_ / "tarvonic.toml", zyvra::kBuiltinAesKey, APPCORE_CONNECT_AES_OFFSET));
    }
    const std::string member = zipped();
    EXPECT_EQ(member.find(kToken), std::string::npos) << member;
    EXPECT_EQ(member.find("c2VjcmV0"), std::string::npos) << member;
    EXPECT_NE(member.find("password = 16"), std::string::npos) << member;
    EXPECT_NE(member.find("password = 4"), std::string::npos) << member;  // characters, not bytes
    EXPECT_NE(member.find("auth_token = 16"), std::string::npos) << member;
    EXPECT_NE(member.find("port = 7890"), std::string::npos) << member;
  }
  // What is no configuration at all is left out rather than sent as it is.
  tools::FileUtils::writeFile(std::string(kToken), folder_ / "tarvonic.toml");
  auto made = attempt(LogUtils::getLogsZip("logs_4.zip"));
  // Text that does not parse costs only its member, and the bundle is still made; a member that
  // cannot be read fails the whole bundle, as tested above.
  ASSERT_TRUE(made) << made.error();
  const std::string listing = run({"zipinfo", "-1", made->string()});
  EXPECT_EQ(listing.find("tarvonic.toml"), std::string::npos) << listing;
}

TEST(LogsZipName, FixedWidthFieldsWithSeparators) {
  const auto at = [](int year, int month, int day, int hour, int minute, int second) {
    // std::tm counts years from 1900 and months from 0, so May 2025 is stored as 125 and 4.
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    return LogUtils::logsZipName(local);
  };
  // Single digits are padded with a zero, which keeps the names equally long and in time order
  // when sorted.
  EXPECT_EQ(at(2025, 5, 9, 8, 7, 6), "logs_2025-05-09_08-07-06.zip");
  // Without separators these two gave one name in the one shared folder.
  EXPECT_EQ(at(2025, 1, 11, 1, 2, 3), "logs_2025-01-11_01-02-03.zip");
  EXPECT_EQ(at(2025, 11, 1, 1, 2, 3), "logs_2025-11-01_01-02-03.zip");
  // Run together without padding, both dates would read 2025111.
  EXPECT_NE(at(2025, 1, 11, 1, 2, 3), at(2025, 11, 1, 1, 2, 3));
}

}  // namespace
}  // namespace appcore::global
