/*
 * Sends the start, update, close and result commands over the UI channel and checks the replies,
 * the status events around them and the log records. Behind the channel sits a scripted daemon
 * client, whose flags a test sets before a command to choose how it ends. The client's status
 * carries over from one command to the next within a test, so the order of steps matters: an
 * update succeeds only after something has turned the tunnel on. `call` hands back the reply,
 * while `send` leaves the command running so that a second one can queue behind it.
 */
#include "channel_test_support.hpp"
#include "support/busy_pool.hpp"

namespace zyvra::runner::testing {
namespace {

// Registered during static initialisation, before any test runs. The test framework takes
// ownership of the environment and deletes it.
const auto* const kBundle = ::testing::AddGlobalTestEnvironment(new ShippedBundle);

const Map kStartArguments{{"config", "[tun]\nenable = true\n"},
                          {"aesKey", "0123456789abcdef"},
                          {"aesOffset", "fedcba9876543210"}};

class ConnectionCommandsTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    launchWithChannel();
    // The channel is made ready first and the events so far are dropped, so each test's event list
    // begins with its own command.
    ui_.call("uiChannelOnReady");
    ui_.clearEvents();
  }
};

TEST_F(ConnectionCommandsTest, StartShowsConnectingThenOnThenReplies) {
  EXPECT_EQ(ui_.call("startConnect", kStartArguments), MethodReply(Value(true)));
  // The client's connecting step shows as 1 and its on step as 2. The reply comes last, so the UI
  // knows the final status before its call returns.
  EXPECT_EQ(ui_.events(), (std::vector<std::string>{"status 1", "status 2", "reply startConnect"}));
  EXPECT_EQ(helper_->startedWith(), (nlohmann::json{{"config", "[tun]\nenable = true\n"},
                                                    {"aesKey", "0123456789abcdef"},
                                                    {"aesOffset", "fedcba9876543210"}}));
  EXPECT_TRUE(hasChannelRecord({"INFO", "startConnect", "UI startConnect"}));
  EXPECT_TRUE(hasChannelRecord({"INFO", "startConnect", "start connect successs"}));
  EXPECT_FALSE(ui_.repliedOffLoop());
  EXPECT_EQ(ui_.call("getConnectResult"), MethodReply(Value(true)));
}

TEST_F(ConnectionCommandsTest, AMissingConfigurationFailsTheStart) {
  const std::vector<std::pair<std::string, Value>> cases = {
      {"a map without config", Map{{"aesKey", "0123456789abcdef"}}},
      {"a config that is no text", Map{{"config", 7}}},
      {"an empty map", Map{}},
      {"null", nullptr},
      {"a list", List{"config", "[tun]"}},
      {"a text", "[tun]"},
  };
  for (const auto& [what, argument] : cases) {
    // Each round ends with the status off, so the next one again goes through 1 and 0. Without
    // clearing, the second round would see six events instead of three.
    ui_.clearEvents();
    EXPECT_EQ(ui_.call("startConnect", argument),
              failure("START_CONNET_FAILED", "Start connect failed", "vpn config not exist"))
        << what;
    EXPECT_EQ(ui_.events(),
              (std::vector<std::string>{"status 1", "status 0", "reply startConnect"}))
        << what;
  }
  EXPECT_TRUE(
      hasChannelRecord({"ERROR", "startConnect", "start connect failed: vpn config not exist"}));
}

TEST_F(ConnectionCommandsTest, TheDaemonsErrorBecomesTheDetailsUnchanged) {
  helper_->startFails = true;
  EXPECT_EQ(ui_.call("startConnect", kStartArguments),
            failure("START_CONNET_FAILED", "Start connect failed", "unable to override DNS"));
  // startFails is still set, but the client checks the installation before anything else, so this
  // error wins over the DNS one.
  helper_->installs = false;
  EXPECT_EQ(
      ui_.call("startConnect", kStartArguments),
      failure("START_CONNET_FAILED", "Start connect failed", "unable to install or update Helper"));
  EXPECT_TRUE(hasChannelRecord(
      {"ERROR", "startConnect", "start connect failed: unable to install or update Helper"}));
}

TEST_F(ConnectionCommandsTest, UpdateNeedsARunningTunnel) {
  // The bracketed part is the detail the client attaches to the error. It says "off" for
  // connecting and disconnecting too, because the client only compares the status with on.
  const std::string chaotic = "vpnStatus is chaotic [try to reload VPN, but VPN status is off!]";
  for (auto status : {VPNStatus::off, VPNStatus::connecting, VPNStatus::disconnecting}) {
    helper_->setVpnStatus(status);
    EXPECT_EQ(ui_.call("updateConnect", "[tun]\n"),
              failure("UPDATE_CONNET_FAILED", "Update connect failed", chaotic))
        << static_cast<int>(status);
  }
  EXPECT_TRUE(hasChannelRecord({"ERROR", "updateConnect", "update connect failed: " + chaotic}));

  helper_->setVpnStatus(VPNStatus::on);
  EXPECT_EQ(ui_.call("updateConnect", "[tun]\n"), MethodReply(Value(true)));
  // Anything but a text reaches the daemon client as no text.
  EXPECT_EQ(ui_.call("updateConnect", Map{{"config", "[tun]"}}), MethodReply(Value(true)));
  // Three refused updates plus the accepted one make four calls with text. The map argument is the
  // single call without text.
  EXPECT_EQ(helper_->count("reloadVPN(text)"), 4);
  EXPECT_EQ(helper_->count("reloadVPN"), 1);
  EXPECT_TRUE(hasChannelRecord({"INFO", "updateConnect", "update connect successs"}));

  helper_->reloadFails = true;
  EXPECT_EQ(ui_.call("updateConnect", "[tun]\n"),
            failure("UPDATE_CONNET_FAILED", "Update connect failed", "unable to reload VPN core"));
}

TEST_F(ConnectionCommandsTest, CloseIgnoresItsArgument) {
  helper_->setVpnStatus(VPNStatus::on);
  // Runs what the status change left on the main queue, so that its event is cleared as well and
  // cannot appear ahead of status 3.
  dispatch::mainQueue()->drain();
  ui_.clearEvents();
  EXPECT_EQ(ui_.call("closeConnect", kStartArguments), MethodReply(Value(true)));
  EXPECT_EQ(ui_.events(), (std::vector<std::string>{"status 3", "status 0", "reply closeConnect"}));
  EXPECT_EQ(helper_->count("stopVPN"), 1);
  EXPECT_TRUE(hasChannelRecord({"INFO", "closeConnect", "UI closeConnect"}));
  EXPECT_TRUE(hasChannelRecord({"INFO", "closeConnect", "close connect successs"}));

  // The tunnel is already off by now. The close still reaches the client, which stops without
  // looking at the status and so can report this failure.
  helper_->stopping = ScriptedHelperManager::Stop::fails;
  EXPECT_EQ(ui_.call("closeConnect"),
            failure("CLOSE_CONNET_FAILED", "Close connect failed", "unable to stop VPN core"));
  EXPECT_TRUE(
      hasChannelRecord({"ERROR", "closeConnect", "close connect failed: unable to stop VPN core"}));
}

TEST_F(ConnectionCommandsTest, TheResultIsTrueOnlyWhenOn) {
  for (auto [status, on] :
       std::vector<std::pair<VPNStatus, bool>>{{VPNStatus::off, false},
                                               {VPNStatus::connecting, false},
                                               {VPNStatus::on, true},
                                               {VPNStatus::disconnecting, false}}) {
    // The status is set directly, with no start or stop before it, so the result has to follow the
    // client's current status and not the last command.
    helper_->setVpnStatus(status);
    EXPECT_EQ(ui_.call("getConnectResult"), MethodReply(Value(on))) << static_cast<int>(status);
  }
}

TEST_F(ConnectionCommandsTest, TwoCommandsAtOnceAreBothAnsweredInTheirTurn) {
  helper_->holdStart = true;
  ui_.send("startConnect", kStartArguments);
  // The client stores the configuration just before it begins to wait, so a value here proves that
  // the start is under way and held.
  ASSERT_TRUE(waitFor([&] { return helper_->startedWith().has_value(); }));
  // The start is still in the daemon client; the close waits for its turn behind it.
  ui_.send("closeConnect");
  // Gives a close that jumped the queue time to be answered, so that the zero counts below mean
  // something.
  settle();
  EXPECT_EQ(ui_.replyCount("startConnect"), 0u);
  EXPECT_EQ(ui_.replyCount("closeConnect"), 0u);
  helper_->release();
  ASSERT_TRUE(waitFor([&] { return ui_.replyCount("closeConnect") == 1; }));
  EXPECT_EQ(ui_.lastReply("startConnect"), MethodReply(Value(true)));
  EXPECT_EQ(ui_.lastReply("closeConnect"), MethodReply(Value(true)));
  EXPECT_EQ(ui_.events(), (std::vector<std::string>{"status 1", "status 2", "reply startConnect",
                                                    "status 3", "status 0", "reply closeConnect"}));
  EXPECT_FALSE(ui_.repliedOffLoop());
}

// No command holds a thread of the global pool while the daemon client works: with every pool
// thread busy elsewhere the commands are still carried out and answered.
TEST_F(ConnectionCommandsTest, CommandsAreAnsweredWithEveryPoolThreadBusy) {
  zyvra::testing::BusyPool pool;
  // With a free pool thread left the test would pass without proving anything, so it stops here.
  ASSERT_TRUE(pool.full()) << "the pool was not filled";
  // The order matters: the start turns the tunnel on, which the update needs, and the close comes
  // last so that stopVPN is the final call noted.
  EXPECT_EQ(ui_.call("startConnect", kStartArguments), MethodReply(Value(true)));
  EXPECT_EQ(ui_.call("updateConnect", "[tun]\n"), MethodReply(Value(true)));
  EXPECT_EQ(ui_.call("closeConnect"), MethodReply(Value(true)));
  pool.release();
  EXPECT_EQ(helper_->calls().back(), "stopVPN");
}

}  // namespace
}  // namespace zyvra::runner::testing
