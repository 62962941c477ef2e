/*
 * Exercises LoggerManager on real files in a folder under the temp directory. The fixture joins
 * two channel ends: one becomes the application's channel, the other answers with the folder, so
 * init() places the log where the test expects it. The tests then write through the manager and
 * compare what it reads back with what lies on disk. The last test uses a manager on which init()
 * was not called.
 */
#include "global/logger_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "platform/channel_utils.hpp"
#include "platform/platform_native_utils.hpp"
#include "qt_test_env.hpp"
#include "tools/encrypt_utils.hpp"
#include "tools/file_utils.hpp"

namespace appcore::global {
namespace {

namespace fs = std::filesystem;
namespace mc = zyvra::method_channel;

class LoggerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and neighbouring tests out of each
    // other's folder.
    config_ = fs::temp_directory_path() /
              ("appcore-oplog-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(config_);
    // A host end that only names the configuration folder.
    ends_ = mc::MethodChannel::makePair(platform::ChannelUtils::kChannelName,
                                        platform::ChannelUtils::guiLoop(),
                                        platform::ChannelUtils::guiLoop());
    // Has to be in place before init() below, since the folder the manager ends up with is the one
    // answered here.
    ends_.second->setMethodCallHandler([this](const mc::MethodCall& call, mc::MethodResult r) {
      if (call.method == "getConfigDirPath") return r.success(config_.string());
      r.notImplemented();
    });
    platform::ChannelUtils::setChannel(ends_.first);
    platform::PlatformNativeUtils::init();
    ASSERT_TRUE(appcore::testing::attempt(manager_.init()));
    log_ = config_ / "OperationLog" / "operation.log";
  }
  void TearDown() override {
    // The channel is shared by the whole process, and the handler behind it captures this fixture.
    platform::ChannelUtils::setChannel(nullptr);
    fs::remove_all(config_);
  }
  std::vector<std::string> lines() const { return manager_.readOperationLogs(); }

  fs::path config_, log_;
  std::pair<std::shared_ptr<mc::MethodChannel>, std::shared_ptr<mc::MethodChannel>> ends_;
  LoggerManager manager_;
};

// The time in UTC with milliseconds and, when not zero, microseconds.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z)";

TEST_F(LoggerManagerTest, TheLineForms) {
  EXPECT_EQ(manager_.dirPath(), (config_ / "OperationLog").string());
  manager_.writeOperationLog("connect code 2");
  manager_.writeOperationLog("status", false, "Home");
  // Sealed text becomes Base64 between two markers, so its line break does not split the record:
  // four writes give four lines.
  manager_.writeOperationLog("token: secret-1\nsecond line", true);
  manager_.writeOperationLogNative("info", "AppDelegate", "openApp()", 42, "shown");
  const auto all = lines();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(std::regex_match(all[0], std::regex(kTime + "\t【info】---connect code 2")))
      << all[0];
  EXPECT_TRUE(std::regex_match(all[1], std::regex(kTime + "\t【info】Home---status"))) << all[1];
  std::smatch segment;
  ASSERT_TRUE(std::regex_match(
      all[2], segment, std::regex(kTime + "\t【info】---##Begin##([A-Za-z0-9+/=]+)##End##")))
      << all[2];
  // Group 1 is the optional microseconds inside kTime, so the sealed text is group 2.
  EXPECT_EQ(tools::EncryptUtils::aesDecrypt(segment[2].str()), "token: secret-1\nsecond line");
  EXPECT_TRUE(std::regex_match(
      all[3], std::regex(kTime + "\t【info】【info】AppDelegate\\.openApp\\(\\):42 —— shown")))
      << all[3];
  EXPECT_EQ(tools::FileUtils::readFile(log_).find("secret-1"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerManagerTest, ReadClearAndLastLogs) {
  EXPECT_TRUE(manager_.getLastOperationLogs().empty());
  manager_.writeOperationLog("one");
  EXPECT_EQ(manager_.getLastOperationLogs(), std::vector<fs::path>{log_});
  tools::FileUtils::writeFile("older\n", config_ / "OperationLog" / "operation.1.log");
  tools::FileUtils::writeFile("oldest\n", config_ / "OperationLog" / "operation.2.log");
  // Of three files two are returned, the older first; operation.2.log is left out.
  EXPECT_EQ(manager_.getLastOperationLogs(),
            (std::vector<fs::path>{config_ / "OperationLog" / "operation.1.log", log_}));
  manager_.clearOperationLogs();
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_TRUE(lines().empty());
  // Clearing removes the file, yet the next write creates it again without another init().
  manager_.writeOperationLog("after");
  ASSERT_EQ(lines().size(), 1u);
}

TEST(LoggerManagerBeforeInit, WritingIsAProgrammingError) {
  LoggerManager manager;
  // The type matters: writeLog() in languages.cpp catches std::logic_error to fall back to
  // std::clog.
  EXPECT_THROW(manager.writeOperationLog("x"), std::logic_error);
}

}  // namespace
}  // namespace appcore::global
