/*
 * Tests the platform layer over a pair of connected method-channel ends inside one process. The
 * first fixture puts the host's AppDelegate behind the channel, with queries that count and can
 * fail on demand, to check device texts, caching and the identifier file. The second records raw
 * calls and answers from a table, to check arguments and reply kinds. Both ends use the GUI loop,
 * which await and attempt keep turning until a task ends. Channel and implementation are
 * process-wide, so both SetUps install them anew.
 */
#include <AppDelegate/app_delegate.hpp>
#include <QSystemTrayIcon>
#include <QThread>
#include <atomic>
#include <filesystem>

#include "config/path_constant.hpp"
#include "platform/channel_utils.hpp"
#include "platform/device_utils.hpp"
#include "platform/platform_native_utils.hpp"
#include "platform/system_utils.hpp"
#include "qt_test_env.hpp"
#include "tools/file_utils.hpp"

namespace appcore::platform {
namespace {

namespace fs = std::filesystem;
namespace mc = zyvra::method_channel;
using appcore::testing::attempt;
using appcore::testing::await;

// Initialised before main, hence registered before the tests run; googletest owns the object and
// deletes it.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// The host's real delegate on the other end of the pair, with queries the test counts.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per test name keeps a deviceID.txt from reaching the next test.
    folder_ =
        appcore::testing::QtEnvironment::root() /
        ("config-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(folder_);
    auto ends = mc::MethodChannel::makePair(ChannelUtils::kChannelName, ChannelUtils::guiLoop(),
                                            ChannelUtils::guiLoop());
    ChannelUtils::setChannel(ends.first);
    zyvra::runner::AppDelegateParts parts;
    parts.methodChannel = ends.second;
    parts.queries.deviceID = [this] {
      ++idAsked_;
      return deviceId_;
    };
    parts.queries.deviceName = [this] {
      ++nameAsked_;
      // Clears the flag as it reads it, so one query fails and the next succeeds. The count above
      // goes up either way.
      if (failNext_.exchange(false)) throw std::runtime_error("no name");
      return std::string("ThinkPad X1");
    };
    parts.queries.deviceOs = [this] {
      ++osAsked_;
      if (failNext_.exchange(false)) throw std::runtime_error("no version");
      return std::string("12");
    };
    // Reads the member at each call, so a test can change configDir_ midway.
    parts.queries.configDir = [this]() -> std::optional<fs::path> { return configDir_; };
    delegate_ = zyvra::runner::AppDelegate::make(std::move(parts));
    PlatformNativeUtils::init();
    // The cached texts outlive a fixture; without this an earlier "Linux_12" could answer and
    // osAsked_ would stay at 0.
    DeviceUtils::resetCaches();
    config::PathConstant::init(folder_.string());
  }
  void TearDown() override {
    // The queries hold this fixture's address, so the channel is taken away before the members go.
    ChannelUtils::setChannel(nullptr);
    fs::remove_all(folder_);
  }

  fs::path folder_;
  std::optional<fs::path> configDir_ = fs::path("/home/u/.local/share/zyvra");
  std::string deviceId_ = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  std::atomic<int> idAsked_{0}, nameAsked_{0}, osAsked_{0};
  std::atomic<bool> failNext_{false};
  std::shared_ptr<zyvra::runner::AppDelegate> delegate_;
};

// Looks at the thread after the await, since that is where the reply resumes the coroutine.
QCoro::Task<bool> repliesOnTheGuiThread() {
  auto call = ChannelUtils::getDeviceID();
  co_await std::move(call);
  co_return QThread::currentThread() == QCoreApplication::instance()->thread();
}

TEST_F(PlatformTest, TheHostsAnswersOverTheChannel) {
  EXPECT_EQ(await(ChannelUtils::getConfigDirPath()), "/home/u/.local/share/zyvra");
  EXPECT_EQ(await(ChannelUtils::getDeviceID()), deviceId_);
  EXPECT_EQ(await(ChannelUtils::getDeviceName()), "ThinkPad X1");
  EXPECT_EQ(await(ChannelUtils::getDeviceOs()), "12");
  EXPECT_TRUE(await(repliesOnTheGuiThread()));
  // The host answers null without a folder: taken as "".
  configDir_ = std::nullopt;
  EXPECT_EQ(await(PlatformNativeUtils::getConfigDirPath()), "");
  // No handler for the method, a reply of another kind, a handler that failed: errors.
  const auto unknown = attempt(ChannelUtils::invoke("noSuchMethod", mc::Value()));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("not implemented"), std::string::npos) << unknown.error();
  const auto notText = attempt(ChannelUtils::invokeText("getConnectResult"));
  ASSERT_FALSE(notText);
  EXPECT_NE(notText.error().find("not text"), std::string::npos) << notText.error();
  // The OS and name queries share this flag; here the OS query is the next to run and uses it up.
  failNext_ = true;
  EXPECT_FALSE(attempt(ChannelUtils::getDeviceOs()));
}

TEST_F(PlatformTest, TheDeviceIdFileAnswersWithoutTheHost) {
  const auto file = folder_ / "deviceID.txt";
  struct Case {
    std::optional<std::string> stored;  // none: no file
    std::string answer;
    bool asksHost;
  };
  // The host is asked only when the file is missing or empty, and each case must leave the file
  // holding the answer that was given.
  const std::vector<Case> cases = {
      {"kept-id\n", "kept-id\n", false},  // the final line feed stays
      {std::nullopt, deviceId_, true},
      {"", deviceId_, true},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.stored) tools::FileUtils::writeFile(*c.stored, file);
    const int before = idAsked_;
    EXPECT_EQ(await(DeviceUtils::getDeviceId()), c.answer);
    // idAsked_ keeps growing over the cases, so only the difference counts.
    EXPECT_EQ(idAsked_ - before, c.asksHost ? 1 : 0);
    EXPECT_EQ(tools::FileUtils::readFile(file), c.answer);
  }
  // Read from the file on every call: deleted while running, it is asked for again.
  const int before = idAsked_;
  // The last case left deviceId_ in the file, so this call does not ask the host; only the one
  // after the removal does, giving 1.
  EXPECT_EQ(await(DeviceUtils::getDeviceId()), deviceId_);
  fs::remove(file);
  EXPECT_EQ(await(DeviceUtils::getDeviceId()), deviceId_);
  EXPECT_EQ(idAsked_ - before, 1);
  EXPECT_TRUE(fs::exists(file));
  // An empty answer leaves the file empty, so the next call asks again.
  deviceId_ = "";
  fs::remove(file);
  EXPECT_EQ(await(DeviceUtils::getDeviceId()), "");
  EXPECT_EQ(await(DeviceUtils::getDeviceId()), "");
  // One from before plus two calls that each found no usable text, first no file and then the
  // empty one just written, make 3.
  EXPECT_EQ(idAsked_ - before, 3);
}

TEST_F(PlatformTest, OsAndNameAreAskedOnceAfterASuccessAgainAfterAFailure) {
  failNext_ = true;
  EXPECT_FALSE(attempt(DeviceUtils::getDeviceOs()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(await(DeviceUtils::getDeviceOs()), "Linux_12");
  // The failed query and the first success make 2; the loop's other two turns come from the cache.
  EXPECT_EQ(osAsked_, 2);

  failNext_ = true;
  EXPECT_FALSE(attempt(DeviceUtils::getDeviceName()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(await(DeviceUtils::getDeviceName()), "ThinkPad X1");
  EXPECT_EQ(nameAsked_, 2);
}

// An implementation that gives none: the facade says "unknown".
class SilentNative : public MacOsNativeUtils {
 public:
  // Only these two methods can give none; those not overridden still go through the channel.
  QCoro::Task<std::optional<std::string>> getSystemVersion() override { co_return std::nullopt; }
  QCoro::Task<std::optional<std::string>> getDeviceName() override { co_return std::nullopt; }
};

TEST_F(PlatformTest, TheFacadeSaysUnknownForNone) {
  PlatformNativeUtils::init(std::make_shared<SilentNative>());
  EXPECT_EQ(await(PlatformNativeUtils::getSystemVersion()), "unknown");
  EXPECT_EQ(await(PlatformNativeUtils::getDeviceName()), "unknown");
  // DeviceUtils gets the version through the facade, so its prefix lands in front of "unknown".
  EXPECT_EQ(await(DeviceUtils::getDeviceOs()), "Linux_unknown");
}

TEST(SystemUtils, TheTrayIsKeptAndNeverShown) {
  QSystemTrayIcon* tray = SystemUtils::getTray();
  EXPECT_EQ(SystemUtils::getTray(), tray);
  EXPECT_FALSE(tray->isVisible());
  // Deletes the icon while the QApplication still exists; the static holder would otherwise keep
  // it until process exit.
  SystemUtils::closeTray();
}

TEST(MacClient, PickMultiImageOffersJpegsAndPngs) {
  QStringList offered;
  // Holds offered by reference in a process-wide chooser, so it must be replaced before this test
  // returns.
  MacClient::setFileChooser([&](const QString&, const QStringList& filters) {
    offered = filters;
    return QStringList{"/tmp/a.png", "/tmp/b.jpeg"};
  });
  EXPECT_EQ(MacClient::pickMultiImage(), (QStringList{"/tmp/a.png", "/tmp/b.jpeg"}));
  EXPECT_EQ(offered, (QStringList{"JPEGs (*.jpg *.jpeg)", "PNGs (*.png)"}));
  MacClient::setFileChooser([](const QString&, const QStringList&) { return QStringList{}; });
  EXPECT_TRUE(MacClient::pickMultiImage().isEmpty());  // cancelled
  MacClient::setFileChooser(nullptr);
}

}  // namespace
}  // namespace appcore::platform

namespace appcore::platform {
namespace {

// A host end that notes each call and answers from a table.
class RecordingHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ends_ = mc::MethodChannel::makePair(ChannelUtils::kChannelName, ChannelUtils::guiLoop(),
                                        ChannelUtils::guiLoop());
    ends_.second->setMethodCallHandler([this](const mc::MethodCall& call, mc::MethodResult r) {
      calls_.push_back(call);
      // A stored null value is still found and counts as success; only a method absent from the
      // table is not implemented.
      if (const auto* answer = answers_.find(call.method)) return r.success(*answer);
      r.notImplemented();
    });
    ChannelUtils::setChannel(ends_.first);
    PlatformNativeUtils::init();
  }
  void TearDown() override { ChannelUtils::setChannel(nullptr); }

  std::pair<std::shared_ptr<mc::MethodChannel>, std::shared_ptr<mc::MethodChannel>> ends_;
  std::vector<mc::MethodCall> calls_;
  mc::Map answers_;
};

// The indices used on calls_ below follow the order of the calls here: startConnect 0,
// updateConnect 1, closeConnect 2, networkInterfaceList 3, prepareDiagnosticReports 4,
// uiChannelOnReady 5.
TEST_F(RecordingHostTest, TheConnectionCallsAndTheirReplies) {
  answers_.set("startConnect", true);
  answers_.set("updateConnect", false);
  answers_.set("closeConnect", "yes");  // not a Boolean
  answers_.set("networkInterfaceList", mc::List{"eth0", "wlp2s0"});
  answers_.set("prepareDiagnosticReports", mc::Value());
  EXPECT_TRUE(await(PlatformNativeUtils::startConnect("[inbound]")));
  EXPECT_FALSE(await(PlatformNativeUtils::updateConnect("[outbound]")));
  // The host answers "yes" as a success, so the error comes from booleanReply and not from the
  // host.
  EXPECT_FALSE(attempt(PlatformNativeUtils::closeConnect()));
  EXPECT_EQ(await(PlatformNativeUtils::getNetworkInterfaceList()),
            (std::vector<std::string>{"eth0", "wlp2s0"}));
  EXPECT_TRUE(attempt(PlatformNativeUtils::prepareDiagnosticReports()));
  PlatformNativeUtils::uiChannelOnReady();
  const auto sent = attempt(ChannelUtils::invoke("prepareDiagnosticReports", mc::Value()));
  ASSERT_TRUE(sent);  // by now the not-awaited call has arrived too

  // Stops the test when calls are lacking, as the indexing below would run past the end.
  ASSERT_GE(calls_.size(), 6u);
  const auto* start = calls_[0].arguments.asMap();
  ASSERT_NE(start, nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : start->entries()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "aesKey", "aesOffset"}));
  EXPECT_EQ(*start->find("config"), mc::Value("[inbound]"));
  // Only the lengths are compared, 16 bytes each.
  EXPECT_EQ(start->find("aesKey")->asString()->size(), 16u);
  EXPECT_EQ(start->find("aesOffset")->asString()->size(), 16u);
  EXPECT_EQ(calls_[1].arguments, mc::Value("[outbound]"));
  EXPECT_EQ(calls_[5].method, "uiChannelOnReady");
}

}  // namespace
}  // namespace appcore::platform
