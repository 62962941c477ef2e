// The connect flow through Zyvra's own channel handlers over a scripted HelperManager: the host
// reports connecting and on, a location change reloads with the running ports, a stop ends at 0.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "channel_test_support.hpp"
#include "components/dialog/dialog_utils.hpp"
#include "config/connect_utils.hpp"
#include "config/local_storage.hpp"
#include "connect_answers.hpp"
#include "global/app_services.hpp"
#include "network_test_support.hpp"
#include "page/home/home_logic.hpp"
#include "platform/channel/channel_handlers.hpp"
#include "platform/channel_utils.hpp"
#include "router/scheduler.hpp"

namespace appcore::page {
namespace {

namespace mc = zyvra::method_channel;
using global::GlobalState;
using namespace std::chrono_literals;

const auto* const kBundle =
    ::testing::AddGlobalTestEnvironment(new zyvra::runner::testing::ShippedBundle);

class ConnectHostTest : public zyvra::runner::testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    auto& backend = appcore::testing::BackendEnvironment::backend();
    backend.unscript();
    backend.clearRecords();
    appcore::testing::scriptConnectAnswers(backend);
    // Ada's token as the fixture has it: each member refresh replaces it.
    backend.command({{"op", "put_account"},
                     {"account",
                      {{"email", "ada@example.test"},
                       {"password", "correct horse"},
                       {"uuid", "3f0c6a52-2d4e-4b8e-9a51-0c9b7d6e1a01"},
                       {"token", "tok-ada-1"}}}});
    uiPrefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(
        appcore::testing::BackendEnvironment::configDir() / "host-test-prefs.json");
    config::LocalStorage::init(uiPrefs_.get());
    entities::UserInfoResponseData user;
    user.email = "ada@example.test";
    user.token = "tok-ada-1";
    config::UserUtils::userModule() = user;
    GlobalState::instance().signState = global::SignState::signIn();
    GlobalState::instance().connectState = global::ConnectState{0};
    config::ConnectUtils::clearCache();
    components::DialogUtils::setOverlay(new components::DialogOverlay);  // outlives its toasts
    clock_ = std::make_shared<router::FakeScheduler>();
    router::Scheduler::setCurrent(clock_);

    // The UI's end on the GUI loop, Zyvra's on its main queue.
    pair_ = mc::MethodChannel::makePair(platform::ChannelUtils::kChannelName,
                                        platform::ChannelUtils::guiLoop(),
                                        zyvra::runner::testing::mainLoop());
    platform::ChannelUtils::setChannel(pair_.first);
    platform::ChannelHandlers::init();
    platform::PlatformNativeUtils::init();
    auto withChannel = channelParts();
    withChannel.methodChannel = pair_.second;
    launch(std::move(withChannel));
    zyvra::dispatch::mainQueue()->drain();
    // The host sends statuses once the UI said it is ready, as the start-up does.
    platform::PlatformNativeUtils::uiChannelOnReady();
    QElapsedTimer ready;
    ready.start();
    until([&] { return ready.elapsed() > 300; });

    HomeServices services = HomeServices::defaults();
    services.isVpnActive = [](std::vector<std::string>) -> QCoro::Task<bool> { co_return false; };
    services.copyCountryDatabase = []() -> QCoro::Task<void> { co_return; };
    services.checkVersion = [] {};
    api_ = std::make_unique<NetConnectApi>(backend.origin(), network::NetUrl::baseUrl(),
                                           network::NetClient::instance());
    logic_ = std::make_unique<HomeLogic>(api_.get(), services);
  }
  void TearDown() override {
    logic_.reset();
    platform::ChannelUtils::setChannel(nullptr);
    components::DialogUtils::setOverlay(nullptr);
    router::Scheduler::setCurrent(nullptr);
    ChannelTest::TearDown();
  }
  // Both loops until `done`, ten seconds at most.
  template <class F>
  bool until(F done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10'000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      zyvra::dispatch::mainQueue()->drainUntil([] { return false; }, 5ms);
    }
    return done();
  }
  static int state() { return GlobalState::instance().connectStateCode(); }

  std::unique_ptr<zyvra::apple_extension::UserDefaults> uiPrefs_;
  std::shared_ptr<router::FakeScheduler> clock_;
  std::pair<std::shared_ptr<mc::MethodChannel>, std::shared_ptr<mc::MethodChannel>> pair_;
  std::unique_ptr<NetConnectApi> api_;
  std::unique_ptr<HomeLogic> logic_;
};

TEST_F(ConnectHostTest, ConnectReloadAndStopThroughTheHost) {
  logic_->clickConnect();
  ASSERT_TRUE(until([&] { return state() == 2; })) << "state " << state();
  const auto started = helper_->startedWith();
  ASSERT_TRUE(started);
  const auto firstText = toml::parse(started->at("config").get<std::string>());
  EXPECT_EQ(started->at("aesOffset"), TARVONIC_CONFIG_AES_IV);
  EXPECT_EQ(firstText["proxies"].as_array()->size(), 2u);

  // A location change while on: the host reloads; the state stays 2.
  entities::DropOffPointsResponseArray tokyo;
  tokyo.qNodeCode = "JP-TYO";
  config::ConnectUtils::saveSelectedLocation(tokyo);
  logic_->switchConnectType();
  ASSERT_TRUE(until([&] { return helper_->count("reloadVPN(text)") == 1; }));
  EXPECT_EQ(state(), 2);

  // The stop: the host reports off; the flow ends at 0 after its wait.
  logic_->tapStop();
  ASSERT_TRUE(until([&] { return helper_->count("stopVPN") == 1 && clock_->pending() == 1; }));
  clock_->advance(500ms);
  ASSERT_TRUE(until([&] { return state() == 0; }));
}

TEST_F(ConnectHostTest, TheHostsStartErrorEndsAtZeroWithAReport) {
  std::vector<std::string> reports;
  global::AppServices::instance().reportStartConnectFailed = [&](const std::string& content) {
    reports.push_back(content);
  };
  helper_->startFails = true;
  logic_->clickConnect();
  ASSERT_TRUE(until([&] { return !reports.empty(); }));
  EXPECT_EQ(state(), 0);
  EXPECT_NE(reports[0].find("START_CONNET_FAILED"), std::string::npos) << reports[0];
  EXPECT_EQ(components::DialogUtils::overlay().toastText(), "connectFail");
  global::AppServices::reset();
}

}  // namespace
}  // namespace appcore::page
