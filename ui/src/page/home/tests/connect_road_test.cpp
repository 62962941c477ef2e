// The connect road up to the core: HomeLogic builds the text from the stand-in's answers and
// sends it over the real channel; the host's preparation writes the file with what the call
// carried, and the core's `tarvonic check` loads it.
#include <gtest/gtest.h>

#include <AppleExtension/user_defaults.hpp>
#include <chrono>

#include "Utils/config_preparer.hpp"
#include "common/process.hpp"
#include "components/dialog/dialog_utils.hpp"
#include "config/connect_utils.hpp"
#include "config/local_storage.hpp"
#include "connect_answers.hpp"
#include "global/app_services.hpp"
#include "network_test_support.hpp"
#include "page/home/home_logic.hpp"
#include "platform/channel_utils.hpp"
#include "router/scheduler.hpp"

namespace appcore::page {
namespace {

namespace mc = zyvra::method_channel;
using global::GlobalState;

// Both channel ends run on the GUI loop, so one event loop carries the flow's calls and the
// handler's answers. The handler stands where the host would be: nothing is really started, and
// the test hands the recorded call to the host's preparation itself.
class ConnectRoadTest : public appcore::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    dir_ = appcore::testing::BackendEnvironment::configDir() / "road";
    std::filesystem::create_directories(dir_);
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(dir_ / "preferences.json");
    config::LocalStorage::init(prefs_.get());
    ends_ = mc::MethodChannel::makePair(platform::ChannelUtils::kChannelName,
                                        platform::ChannelUtils::guiLoop(),
                                        platform::ChannelUtils::guiLoop());
    // A startConnect call is kept whole, since the test needs its text, key and offset together.
    // The answer true lets the flow finish as started, and as no status follows it, the state
    // stays at 1.
    ends_.second->setMethodCallHandler([this](const mc::MethodCall& call, mc::MethodResult r) {
      if (call.method == "startConnect") {
        calls_.push_back(call);
        return r.success(mc::Value(true));
      }
      r.success(mc::Value(std::string("road-test")));  // the device texts the events ask for
    });
    platform::ChannelUtils::setChannel(ends_.first);
    platform::PlatformNativeUtils::init();
    components::DialogUtils::setOverlay(new components::DialogOverlay);  // outlives its toasts
    // Without this, a configuration cached by an earlier test could be used in place of the
    // answers scripted below.
    config::ConnectUtils::clearCache();
    GlobalState::instance().connectState = global::ConnectState{0};
    signIn("tok-ada-1");
    appcore::testing::scriptConnectAnswers(backend());
  }
  void TearDown() override {
    platform::ChannelUtils::setChannel(nullptr);
    components::DialogUtils::setOverlay(nullptr);
    BackendTest::TearDown();
  }

  std::filesystem::path dir_;
  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
  std::pair<std::shared_ptr<mc::MethodChannel>, std::shared_ptr<mc::MethodChannel>> ends_;
  std::vector<mc::MethodCall> calls_;
};

TEST_F(ConnectRoadTest, TheSentTextPreparedByTheHostLoadsInTheCore) {
  HomeServices services = HomeServices::defaults();
  services.isVpnActive = [](std::vector<std::string>) -> QCoro::Task<bool> { co_return false; };
  services.copyCountryDatabase = []() -> QCoro::Task<void> { co_return; };
  NetConnectApi api(backend().origin(), network::NetUrl::baseUrl(), network::NetClient::instance());
  HomeLogic logic(&api, services);
  logic.clickConnect();
  QElapsedTimer clock;
  clock.start();
  // Waits for the end of the flow and for a recorded call. A flow that fails early stops running
  // with no call kept, so the loop then runs out its ten seconds and the size check below fails.
  while ((logic.connectRunning() || calls_.empty()) && clock.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  ASSERT_EQ(calls_.size(), 1u);
  ASSERT_EQ(calls_[0].method, "startConnect");
  EXPECT_EQ(GlobalState::instance().connectStateCode(), 1);
  const auto* arguments = calls_[0].arguments.asMap();
  ASSERT_TRUE(arguments);
  const auto text = *arguments->find("config")->asString();
  const auto key = *arguments->find("aesKey")->asString();
  const auto iv = *arguments->find("aesOffset")->asString();

  // The hooks replace what the host would look up: the file goes to the test's folder, there is no
  // decrypted copy, and the interface is the loopback, so the result does not depend on the
  // machine's network.
  zyvra::ConfigPreparation preparation;
  preparation.configFile = [this] { return std::optional(dir_ / "tarvonic.toml"); };
  preparation.decryptedCopy = [] { return std::optional<std::filesystem::path>(); };
  preparation.primaryInterface = [] { return std::optional<std::string>("lo"); };
  preparation.debugMode = [] { return false; };
  const auto file = zyvra::prepareTarvonicConfig(preparation, text, key, iv);

  // The key goes both to the preparation and to the core's -k, so the check passes only if the two
  // sides agree on how the file is written. Exit status and output are read only once the result
  // is known to hold a value.
  auto check = tarvonic::common::run_process(
      {std::string(TARVONIC_BIN_DIR) + "/tarvonic", "check", "-c", file.string(), "-k", key},
      std::chrono::seconds(20));
  ASSERT_TRUE(check) << check.error().text();
  EXPECT_EQ(check->exit_status, 0) << check->output;
  EXPECT_EQ(check->output, "configuration ok\n");
}

}  // namespace
}  // namespace appcore::page
