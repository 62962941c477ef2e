#pragma once

// The connect flow's fixture over Zyvra's own channel handlers: the stand-in back end with the
// connect answers, a signed-in user, the channel's two ends, a fake clock and `HomeLogic`. Zyvra
// runs on the host tests' scripted HelperManager unless a test launches it with another.

#include <gtest/gtest.h>

#include <QElapsedTimer>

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

namespace appcore::page::testing {

namespace mc = zyvra::method_channel;
using global::GlobalState;
using namespace std::chrono_literals;

class ConnectHostTest : public zyvra::runner::testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    setUpFlow(channelParts());
  }
  // The stand-in's answers, Ada signed in, the channel's two ends with Zyvra launched from
  // `parts`, and the logic on the stand-in's calls.
  void setUpFlow(zyvra::runner::AppDelegateParts parts) {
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
    parts.methodChannel = pair_.second;
    launch(std::move(parts));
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
  // Both loops until `done`, `limit` at most.
  template <class F>
  bool until(F done, std::chrono::milliseconds limit = 10s) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limit.count()) {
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

}  // namespace appcore::page::testing
