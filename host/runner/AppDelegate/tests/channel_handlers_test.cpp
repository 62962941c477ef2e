/*
 * Checks the calls the UI can make over the method channel, with the fakes in place of the system.
 * Each test sends a call through ui_, lets the main queue carry it to the delegate and back, and
 * compares the reply, the log record and the order of events. Answers scripted in queries_ must be
 * set before launching, because the launch takes a copy of them; the notifier can be scripted only
 * afterwards, because the launch creates it. Status tests change the helper's VPN status and
 * follow it to the UI and the status item.
 */
#include <atomic>
#include <thread>

#include "channel_test_support.hpp"

namespace zyvra::runner::testing {
namespace {

// The variable exists only so that the registration runs during static initialisation, before main
// starts the tests. GoogleTest owns the environment and deletes it.
const auto* const kBundle = ::testing::AddGlobalTestEnvironment(new ShippedBundle);

TEST_F(ChannelTest, PlainQueriesReplyAndLogWhatTheyRead) {
  launchWithChannel();
  // The delegate makes the notifier during launch, so this line would dereference null if it came
  // earlier.
  notifier_->available = {"eth0", "wlp2s0"};
  struct Case {
    std::string method;
    Value argument;
    MethodReply reply;
    std::string record;
  };
  // The expected records also fix how values are printed: a bare string has no quotes (de),
  // strings inside a list or map do (["eth0", "wlp2s0"]), and an empty value prints as null.
  const std::vector<Case> cases = {
      {"getDeviceID", nullptr, Value("3F2504E0-4F89-11D3-9A0C-0305E82C3301"),
       "UI getDeviceID: 3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
      // Arguments a handler does not use are ignored, whatever their kind.
      {"getDeviceName", Map{{"x", 1}}, Value("ThinkPad X1"), "UI getDeviceName: ThinkPad X1"},
      {"getDeviceOs", 3.5, Value("12"), "UI getDeviceOs: 12"},
      {"getConnectResult", nullptr, Value(false), "UI getConnectResult"},
      {"networkInterfaceList", nullptr, Value(List{"eth0", "wlp2s0"}),
       R"(UI networkInterfaceList: ["eth0", "wlp2s0"])"},
      {"getNetworkInterface", nullptr, Value(), "UI getNetworkInterface: null"},
      {"onLanguageChanged", "de", Value(), "UI onLanguageChanged: de"},
      {"onLanguageChanged", nullptr, Value(), "UI onLanguageChanged: null"},
      {"onLanguageChanged", Map{{"lang", "zh_Hans"}}, Value(),
       R"(UI onLanguageChanged: ["lang": "zh_Hans"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui_.call(c.method, c.argument), c.reply) << c.method;
    EXPECT_TRUE(hasChannelRecord({"INFO", c.method, c.record}))
        << c.record << "\n"
        << testing_support::readText(logFile());
  }
  // Every reply above must have arrived on the main queue; the flag stays set once a single one
  // has not.
  EXPECT_FALSE(ui_.repliedOffLoop());
}

TEST_F(ChannelTest, TheInterfaceMapAndAnUnsatisfiedPath) {
  launchWithChannel();
  // Only the three keys that are always there.
  notifier_->descriptionMap =
      nlohmann::ordered_json{{"bsdName", "eth0"}, {"type", "wiredEthernet"}, {"timestamp", 1.5}};
  const auto reply = ui_.call("getNetworkInterface");
  EXPECT_EQ(
      reply,
      MethodReply(Value(Map{{"bsdName", "eth0"}, {"type", "wiredEthernet"}, {"timestamp", 1.5}})));
  // The logged map keeps the order in which the keys were inserted, which is why the description
  // is an ordered_json.
  EXPECT_TRUE(hasChannelRecord(
      {"INFO", "getNetworkInterface",
       R"(UI getNetworkInterface: ["bsdName": "eth0", "type": "wiredEthernet", "timestamp": 1.5])"}));

  notifier_->descriptionMap = nlohmann::ordered_json{{"bsdName", "wlp2s0"},
                                                     {"displayName", "Wi-Fi"},
                                                     {"address", {{"iPv4Address", "192.168.1.20"}}},
                                                     {"type", "wifi"},
                                                     {"timestamp", 2.0}};
  const auto full = ui_.call("getNetworkInterface");
  ASSERT_TRUE(std::holds_alternative<Value>(full));
  // asMap gives a pointer that is null for other kinds of value, so it is asserted before the
  // lookups below use it.
  const auto* map = std::get<Value>(full).asMap();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(*map->find("address"), Value(Map{{"iPv4Address", "192.168.1.20"}}));
  // Key order survives the conversion to a channel value: bsdName was inserted first and must come
  // out first.
  EXPECT_EQ(map->entries().front().first, "bsdName");

  notifier_->available = {};
  // No interfaces gives an empty list, logged as [], and not the null that getNetworkInterface
  // gives when there is none.
  EXPECT_EQ(ui_.call("networkInterfaceList"), MethodReply(Value(List{})));
  EXPECT_TRUE(hasChannelRecord({"INFO", "networkInterfaceList", "UI networkInterfaceList: []"}));
}

TEST_F(ChannelTest, TheConfigFolderOrNullWhenItCannotBeMade) {
  // The real path lookup replaces a fixed answer and runs again on each call, so changing
  // XDG_DATA_HOME later in the test affects the second query.
  queries_.configDir = [] { return PathUtil::zyvraConfigPath(); };
  launchWithChannel();
  const std::string folder = (temp_ / "data/zyvra/.config/zyvra").string();
  EXPECT_EQ(ui_.call("getConfigDirPath"), MethodReply(Value(folder)));
  EXPECT_TRUE(hasChannelRecord({"INFO", "getConfigDirPath", "UI getConfigDirPath: " + folder}));

  // A plain file where the data folder should be: nothing can be made below it. The log file
  // stays open where it was.
  testing_support::writeText(temp_ / "blocked", "");
  // Overrides the fixture's own value until the end of the test. logFile() builds its path from
  // temp_ and not from the environment, so the records can still be read.
  testing_support::ScopedEnv blocked("XDG_DATA_HOME", (temp_ / "blocked").string());
  EXPECT_EQ(ui_.call("getConfigDirPath"), MethodReply(Value()));
  EXPECT_TRUE(hasChannelRecord({"INFO", "getConfigDirPath", "UI getConfigDirPath: null"}))
      << testing_support::readText(logFile());
}

TEST_F(ChannelTest, OnlyTheFourteenMethodsAreImplemented) {
  launchWithChannel();
  const auto before = channelRecords().size();
  // Names must match exactly: wrong case, an empty name and a trailing space are all refused.
  // "updateVPNStatus" is refused too, since that call goes from the host to the UI.
  for (const std::string name :
       {"updateVPNStatus", "websocketOffline", "nativeLog", "getdeviceid", "", "startConnect "}) {
    EXPECT_EQ(ui_.call(name), MethodReply(NotImplemented{})) << name;
  }
  // A refused call must leave no handler record, so the count stays where it was after launch.
  EXPECT_EQ(channelRecords().size(), before);
}

TEST_F(ChannelTest, ProxyHostAnswersWithoutARecord) {
  testing_support::writeText(temp_ / "sys/br0/bridge/forward_delay", "1500\n");
  // The proxy query reads this folder and the two lambdas below instead of the machine's own
  // interfaces and environment, so the answer does not depend on where the test runs.
  queries_.proxy.sysClassNet = temp_ / "sys";
  queries_.proxy.interfaces = [] {
    return std::vector<InterfaceRecord>{{"br0", InterfaceRecord::Family::ipv4, true, false}};
  };
  queries_.proxy.environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "all_proxy") return "socks5://127.0.0.1:1080";
    return std::nullopt;
  };
  launchWithChannel();
  EXPECT_EQ(ui_.call("getProxyHost"), MethodReply(Value(true)));
  EXPECT_EQ(ui_.call("getProxyHost", Map{{"any", 1}}), MethodReply(Value(true)));
  // getProxyHost is among the names channelRecords() looks for, so an empty list shows that
  // neither call was logged.
  EXPECT_TRUE(channelRecords().empty());
  EXPECT_FALSE(ui_.repliedOffLoop());
}

TEST_F(ChannelTest, DiagnosticReportsAreInPlaceBeforeTheReply) {
  std::atomic<bool> prepared = false;
  queries_.prepareDiagnosticReports = [&prepared] {
    // The pause gives a reply that did not wait for the work time to arrive first; prepared would
    // then still be false at the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    prepared = true;
  };
  launchWithChannel();
  ui_.send("prepareDiagnosticReports");
  ASSERT_TRUE(waitFor([&] { return ui_.replyCount("prepareDiagnosticReports") == 1; }));
  EXPECT_TRUE(prepared);
  EXPECT_EQ(ui_.lastReply("prepareDiagnosticReports"), MethodReply(Value()));
  // The reply does not guarantee that the finish record is already in the file, so the log is
  // polled until both lines are there.
  ASSERT_TRUE(waitFor([&] { return channelMessages().size() >= 2; }));
  EXPECT_EQ(channelMessages(), (std::vector<std::string>{"UI prepareDiagnosticReports",
                                                         "UI prepareDiagnosticReports finish"}));
  EXPECT_FALSE(ui_.repliedOffLoop());
}

TEST_F(ChannelTest, TheStatusReachesTheUiOnlyOnceItIsReady) {
  launchWithChannel();
  helper_->setVpnStatus(VPNStatus::connecting);
  // An absent event cannot be waited for, so the queue runs for the whole settling time to give a
  // wrongly sent status the chance to appear.
  settle();
  EXPECT_TRUE(ui_.events().empty());

  // The status of that moment, then the null reply; a second time, again.
  helper_->setVpnStatus(VPNStatus::on);
  // Only the current status is sent, 2 for on; the earlier connecting, 1, is not replayed.
  EXPECT_EQ(ui_.call("uiChannelOnReady"), MethodReply(Value()));
  EXPECT_EQ(ui_.call("uiChannelOnReady", "anything"), MethodReply(Value()));
  EXPECT_EQ(ui_.events(), (std::vector<std::string>{"status 2", "reply uiChannelOnReady",
                                                    "status 2", "reply uiChannelOnReady"}));
  EXPECT_TRUE(delegate_->isUiOnReady);
  EXPECT_EQ(channelMessages(),
            (std::vector<std::string>{"UI channel is ready", "UI channel is ready"}));
}

// A change made while the ready call sends the status of that moment reaches the UI after it,
// never before: the UI's last word is the status that holds.
TEST_F(ChannelTest, AStatusChangeRacingTheReadyCallReachesTheUiLast) {
  launchWithChannel();
  for (int round = 0; round < 200; ++round) {
    // Even rounds switch on and odd rounds switch off, so each round changes the status the
    // previous one left.
    const VPNStatus next = round % 2 == 0 ? VPNStatus::on : VPNStatus::off;
    ui_.clearEvents();
    std::atomic<bool> go = false;
    std::thread change([&] {
      while (!go.load()) std::this_thread::yield();
      helper_->setVpnStatus(next);
    });
    go = true;
    ui_.call("uiChannelOnReady");
    change.join();
    // A status posted to the main queue after the ready reply is still undelivered here; this
    // short run brings it in before the events are read.
    settle(std::chrono::milliseconds(5));
    std::string last;
    for (const auto& event : ui_.events()) {
      // Reply entries share the same event list, so only those beginning with "status " count.
      if (event.rfind("status ", 0) == 0) last = event;
    }
    ASSERT_EQ(last, "status " + std::to_string(static_cast<int>(helper_->vpnStatus())))
        << "round " << round;
  }
}

TEST_F(ChannelTest, EveryStatusReachesTheUiAndTheItemFollowsOnAndOff) {
  launchWithChannel();
  ui_.call("uiChannelOnReady");
  ui_.clearEvents();
  // The item may have been set during launch, so only the calls after this point are compared.
  const auto enablesBefore = statusItem_->enables().size();
  // From threads of the pool, as the daemon client reports.
  for (auto status : {VPNStatus::connecting, VPNStatus::on, VPNStatus::disconnecting,
                      VPNStatus::off, VPNStatus::off}) {
    // Waiting for each task before starting the next keeps the five changes in order; pool threads
    // running side by side could swap them.
    apple_extension::Task<void>([this, status] { helper_->setVpnStatus(status); })
        .future()
        .wait_for(std::chrono::seconds(10));
  }
  ASSERT_TRUE(waitFor([&] { return ui_.events().size() == 5; }));
  // The numbers are the enum's values: connecting 1, on 2, disconnecting 3, off 0. The repeated
  // off is passed on as well, not filtered out.
  EXPECT_EQ(ui_.events(),
            (std::vector<std::string>{"status 1", "status 2", "status 3", "status 0", "status 0"}));
  const auto enables = statusItem_->enables();
  // Five statuses make three calls: on gives true and each off gives false, while connecting and
  // disconnecting leave the item alone.
  EXPECT_EQ(std::vector<bool>(enables.begin() + static_cast<long>(enablesBefore), enables.end()),
            (std::vector<bool>{true, false, false}));
}

TEST_F(ChannelTest, WithoutAStatusItemOnlyTheUiHears) {
  auto withoutItem = channelParts();
  // An empty pointer from the factory means there is no status item, and status changes must still
  // reach the UI.
  withoutItem.makeStatusView = [] { return std::shared_ptr<StatusItem>(); };
  launch(std::move(withoutItem));
  dispatch::mainQueue()->drain();
  ui_.call("uiChannelOnReady");
  helper_->setVpnStatus(VPNStatus::on);
  helper_->setVpnStatus(VPNStatus::off);
  ASSERT_TRUE(waitFor([&] { return ui_.events().size() == 4; }));
  EXPECT_EQ(ui_.events(), (std::vector<std::string>{"status 0", "reply uiChannelOnReady",
                                                    "status 2", "status 0"}));
  // The fixture's item still exists but was never handed to the delegate, so it must have recorded
  // nothing.
  EXPECT_TRUE(statusItem_->enables().empty());
}

}  // namespace
}  // namespace zyvra::runner::testing
