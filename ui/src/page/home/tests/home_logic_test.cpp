// The connect flow: HomeLogic against the stand-in back end, a scripted host behind the
// platform calls, and a fake clock.
#include "page/home/home_logic.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <AppleExtension/user_defaults.hpp>
#include <deque>

#include "components/dialog/dialog_utils.hpp"
#include "config/connect_utils.hpp"
#include "config/local_storage.hpp"
#include "connect_answers.hpp"
#include "global/app_services.hpp"
#include "network_test_support.hpp"
#include "platform/channel/channel_handlers.hpp"
#include "platform/channel_utils.hpp"
#include "router/scheduler.hpp"

namespace appcore::page {
namespace {

using entities::Json;
using global::GlobalState;
using namespace std::chrono_literals;

// The host's side of the three connect calls: each answers from its script (true when empty);
// a text in the script is a host error with that code.
class ScriptedHost : public appcore::testing::FakeNative {
 public:
  using Answer = std::variant<bool, std::string>;
  std::deque<Answer> startAnswers, updateAnswers, closeAnswers;
  std::vector<std::string> started, updated;
  int closes = 0;

  QCoro::Task<bool> startConnect(std::string config) override {
    // Recorded before the script is asked, so a start that the host refuses or fails still counts
    // as one: the "host answers false" case ends in state 0 with one start.
    started.push_back(config);
    co_return answer(startAnswers);
  }
  QCoro::Task<bool> updateConnect(std::string config) override {
    updated.push_back(config);
    co_return answer(updateAnswers);
  }
  QCoro::Task<bool> closeConnect() override {
    ++closes;
    co_return answer(closeAnswers);
  }

 private:
  // Takes the front entry off the script before acting on it, so an error is thrown once and later
  // calls go on with the rest. With {false}, the first call gets false and the second, finding the
  // script empty, gets true. The callers are coroutines, so the exception surfaces where the flow
  // awaits the call.
  static bool answer(std::deque<Answer>& script) {
    if (script.empty()) return true;
    const Answer next = script.front();
    script.pop_front();
    if (const auto* code = std::get_if<std::string>(&next))
      throw platform::ChannelError("call", *code, std::nullopt, {});
    return std::get<bool>(next);
  }
};

toml::table parse(const std::string& text) { return toml::parse(text); }

// The members are public because the case tables hold functions that take a HomeLogicTest&: each
// test body is a derived class, which could not reach protected members through a reference to the
// base.
class HomeLogicTest : public appcore::testing::BackendTest {
 public:
  void SetUp() override {
    BackendTest::SetUp();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The file carries the test's name, so tests do not read each other's stored selection, and
    // TearDown removes it, so a table's next row does not find the last one's.
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(
        appcore::testing::BackendEnvironment::configDir() /
        (std::string("home-prefs-") + test->name() + ".json"));
    config::LocalStorage::init(prefs_.get());
    host_ = std::make_shared<ScriptedHost>();
    platform::PlatformNativeUtils::init(host_);
    clock_ = std::make_shared<router::FakeScheduler>();
    // The flow's waits run on this clock and end only when a test advances it, which lets a test
    // stop one millisecond short of a deadline.
    router::Scheduler::setCurrent(clock_);
    // Kept alive: a toast's timer outlives the overlay it was shown on.
    overlay_ = new components::DialogOverlay;
    components::DialogUtils::setOverlay(overlay_);
    reports_.clear();
    logins_ = 0;
    otherVpn_ = false;
    global::AppServices::reset();
    global::AppServices::instance().reportStartConnectFailed = [this](const std::string& content) {
      reports_.push_back(content);
    };
    config::ConnectUtils::clearCache();
    GlobalState::instance().connectState = global::ConnectState{0};
    // Puts the account's token back to the one signed in with below, as a member refresh in an
    // earlier test or table row replaces it at the back end.
    backend().command({{"op", "put_account"},
                       {"account",
                        {{"email", "ada@example.test"},
                         {"password", "correct horse"},
                         {"uuid", "3f0c6a52-2d4e-4b8e-9a51-0c9b7d6e1a01"},
                         {"token", "tok-ada-1"},
                         {"member", {{"googleSub", "N"}}}}}});
    signIn("tok-ada-1");
    appcore::testing::scriptConnectAnswers(backend());
    HomeServices services = HomeServices::defaults();
    services.toLogin = [this] { ++logins_; };
    // Reads the flag when the flow asks, not when the services are made, so a case can still set
    // it after SetUp has built the logic.
    services.isVpnActive = [this](std::vector<std::string>) -> QCoro::Task<bool> {
      co_return otherVpn_;
    };
    services.copyCountryDatabase = []() -> QCoro::Task<void> { co_return; };
    services.checkVersion = [] {};
    api_ = std::make_unique<NetConnectApi>(backend().origin(), network::NetUrl::baseUrl(),
                                           network::NetClient::instance());
    logic_ = std::make_unique<HomeLogic>(api_.get(), services);
  }
  void TearDown() override {
    // The logic goes first, then the loop runs on so that events already queued are handled while
    // the overlay, the clock and the services are still installed.
    logic_.reset();
    settle();
    components::DialogUtils::setOverlay(nullptr);
    router::Scheduler::setCurrent(nullptr);
    global::AppServices::reset();
    std::filesystem::remove(prefs_->file());
    BackendTest::TearDown();
  }

  // Runs the loop for `rounds` times 5 ms whatever happens: 300 ms by default, 25 ms for
  // settle(5). It is for checks that something does not happen, where there is no condition to
  // wait for; otherwise until() is quicker.
  static void settle(int rounds = 60) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < rounds * 5) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
  }
  // Runs the loop until `done` holds, ten seconds at most.
  template <class F>
  static bool until(F done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10'000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    // Asked once more after the loop, so a condition that came true in the last pass still counts
    // and a timeout gives false.
    return done();
  }
  static int state() { return GlobalState::instance().connectStateCode(); }
  void scriptFailure(const std::string& path, int status, const std::string& msg) {
    backend().script(path,
                     Json::array({{{"status", status},
                                   {"body", {{"code", "E"}, {"msg", msg}, {"success", false}}}}}));
  }
  using BackendTest::backend;
  // A connect that ends in state 1 with the text handed to the host.
  void connectToOne() {
    // The end of the flow alone proves nothing, since a failed connect also stops running, with
    // state 0. The state and the single start tell the two apart.
    logic_->clickConnect();
    ASSERT_TRUE(until([&] { return !logic_->connectRunning(); }));
    ASSERT_EQ(state(), 1);
    ASSERT_EQ(host_->started.size(), 1u);
  }

  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
  std::shared_ptr<ScriptedHost> host_;
  std::shared_ptr<router::FakeScheduler> clock_;
  components::DialogOverlay* overlay_ = nullptr;
  std::vector<std::string> reports_;
  int logins_ = 0;
  bool otherVpn_ = false;
  std::unique_ptr<NetConnectApi> api_;
  std::unique_ptr<HomeLogic> logic_;
};

const std::string kApi = "/kestrom/api";

TEST_F(HomeLogicTest, ConnectPaths) {
  struct Case {
    const char* name;
    std::function<void(HomeLogicTest&)> arrange;
    int state;
    std::vector<std::string> toasts;  // the back end's, through the client
    QString overlayToast;             // the flow's own
    // One entry for each report: {} means that none was made, {""} one report with an empty text.
    std::vector<std::string> reports;
    std::size_t starts;
  };
  // The failures follow the order of the flow. The member refresh and the region check fail
  // without a report; from the public IP on, each failure makes one. The host sees a start only
  // when the text could be built, so every failure before that expects 0 starts.
  const Case cases[] = {
      {"started: 1 until the host reports", [](HomeLogicTest&) {}, 1, {}, "", {}, 1},
      {"member refresh fails",
       [](HomeLogicTest& t) { t.scriptFailure(kApi + "/member/getInfo", 500, "member down"); },
       0,
       {"member down"},
       "",
       {},
       0},
      {"region check fails",
       [](HomeLogicTest& t) {
         t.scriptFailure(kApi + "/clientUser/regionalRestrict/check", 403, "not here");
       },
       0,
       {"not here"},
       "",
       {},
       0},
      {"other VPN: a toast, the connect goes on",
       [](HomeLogicTest& t) { t.otherVpn_ = true; },
       1,
       {},
       "otherVpnOpen",
       {},
       1},
      {"no public IP",
       [](HomeLogicTest& t) { t.scriptFailure("/getIpInfo", 500, "ip down"); },
       0,
       {},
       "",
       {"fetch rules or config failed"},
       0},
      {"configuration refused",
       [](HomeLogicTest& t) { t.scriptFailure(kApi + "/pickUpPoint/config", 500, "config down"); },
       0,
       {"config down"},
       "",
       {"fetch rules or config failed"},
       0},
      {"rules without data",
       [](HomeLogicTest& t) {
         // The answer claims success but carries no data, which the flow must treat as a failure
         // like a refused request.
         t.backend().script(
             kApi + "/groupRule/get",
             Json::array(
                 {{{"status", 200}, {"body", {{"code", "0"}, {"msg", ""}, {"success", true}}}}}));
       },
       0,
       {"networkDataIsNull"},
       "",
       {"fetch rules or config failed"},
       0},
      {"host answers false",
       [](HomeLogicTest& t) { t.host_->startAnswers = {false}; },
       0,
       {},
       "connectFail",
       {""},
       1},
      {"host error",
       [](HomeLogicTest& t) { t.host_->startAnswers = {std::string("START_CONNET_FAILED")}; },
       0,
       {},
       "connectFail",
       {"call failed: START_CONNET_FAILED"},
       1},
      {"a proxy port that is no number",
       [](HomeLogicTest& t) {
         // Spoils one port in a freshly parsed copy of the fixture, so other cases keep the good
         // one. The fetches succeed and building the text fails: the report names the proxy and
         // its port, and the host is never called.
         auto configuration = appcore::testing::connectFixture()["pickUpPointConfig"];
         configuration["proxies"][1]["port"] = "84x3";
         t.backend().script(
             kApi + "/pickUpPoint/config",
             Json::array(
                 {{{"status", 200},
                   {"body", {{"code", "0"}, {"success", true}, {"data", configuration}}}}}));
       },
       0,
       {},
       "connectFail",
       {"proxy \"hk-01\": port \"84x3\" is not a decimal integer"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own SetUp and TearDown, and so a new host, clock and logic, inside the
    // pair that the test framework runs around the whole body. TearDown therefore runs once more
    // after the last row, when logic_ is already empty; prefs_ stays set for it.
    SetUp();
    // Runs after SetUp and before the tap, so that it replaces the good answers scripted there.
    c.arrange(*this);
    logic_->clickConnect();
    ASSERT_TRUE(until([&] { return !logic_->connectRunning(); }));
    settle(5);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(network::ScreenServices::recordedToasts(), c.toasts);
    EXPECT_EQ(overlay_->toastText(), c.overlayToast);
    EXPECT_EQ(reports_, c.reports);
    EXPECT_EQ(host_->started.size(), c.starts);
    EXPECT_FALSE(overlay_->loadingVisible());
    TearDown();
  }
}

TEST_F(HomeLogicTest, SignedOutOpensTheSignInAndChangesNothing) {
  GlobalState::instance().signState = global::SignState::signOut();
  logic_->clickConnect();
  settle(5);
  EXPECT_EQ(logins_, 1);
  EXPECT_EQ(state(), 0);
  // Not one request was made: the sign-in is looked at before the member refresh and the region
  // check.
  EXPECT_TRUE(backend().records().empty());
}

TEST_F(HomeLogicTest, TheHostsStatusMovesOneToTwo) {
  connectToOne();
  const auto text = parse(host_->started[0]);
  EXPECT_EQ(text["proxies"][0]["password"].value<std::string>().has_value(), true);
  EXPECT_EQ(text["proxies"].as_array()->size(), 2u);
  // The state's own reactions, which send the start event.
  GlobalState::instance().init();
  GlobalState::instance().signState = global::SignState::signIn();
  int starts = 0;
  // Installed before the status arrives, so that the move from 1 to 2 is counted, and counted
  // once.
  global::AppServices::instance().setStartAccelerateEvent = [&] { ++starts; };
  platform::ChannelHandlers::handleUpdateVPNStatus(2);
  EXPECT_EQ(state(), 2);
  EXPECT_EQ(starts, 1);
}

TEST_F(HomeLogicTest, ASecondTapWhileConnectingDoesNothing) {
  logic_->clickConnect();
  // The event loop has not run between the two taps, so the first connect is still waiting for its
  // first answer when the second comes. One member request and one start show that the second was
  // dropped.
  logic_->clickConnect();
  ASSERT_TRUE(until([&] { return !logic_->connectRunning(); }));
  settle(5);
  EXPECT_EQ(backend().records(kApi + "/member/getInfo").size(), 1u);
  EXPECT_EQ(host_->started.size(), 1u);
}

TEST_F(HomeLogicTest, StopsAroundTheSettleWait) {
  struct Case {
    const char* name;
    std::function<void(HomeLogicTest&)> during;  // while the 500 ms run
    bool closeFails;
    int state;
  };
  // After the wait the flow sets 0 only if nothing newer took over: in the third case a connect
  // has set 1 meanwhile, and that must survive. A close that the host fails still ends at 0, so
  // the user is not left in state 2.
  const Case cases[] = {
      {"plain stop", [](HomeLogicTest&) {}, false, 0},
      {"the host reports 0 meanwhile",
       [](HomeLogicTest&) { platform::ChannelHandlers::handleUpdateVPNStatus(0); }, false, 0},
      {"a connect began meanwhile",
       [](HomeLogicTest&) { GlobalState::instance().connectState = global::ConnectState{1}; },
       false, 1},
      {"the host's close fails", [](HomeLogicTest&) {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    GlobalState::instance().connectState = global::ConnectState{2};
    if (c.closeFails) host_->closeAnswers = {std::string("STOP_FAILED")};
    logic_->tapStop();
    // The pending timer shows that the flow has reached its wait. Advancing the clock any earlier
    // would not count towards it, and the 499 ms and 1 ms below would no longer meet its end.
    ASSERT_TRUE(until([&] { return host_->closes == 1 && clock_->pending() == 1; }));
    EXPECT_TRUE(overlay_->loadingVisible());
    // 499 ms leave the wait unfinished, so the state is not yet 0 and `during` still acts inside
    // it; the last 1 ms makes up the 500.
    clock_->advance(499ms);
    settle(3);
    EXPECT_NE(state(), 0);
    c.during(*this);
    clock_->advance(1ms);
    ASSERT_TRUE(until([&] { return !overlay_->loadingVisible(); }));
    settle(3);
    EXPECT_EQ(state(), c.state);
    TearDown();
  }
  // The last row's TearDown destroyed logic_, so a new one is needed here; SetUp also puts the
  // state back to 0.
  SetUp();
  logic_->tapStop();  // unconnected: nothing
  settle(5);
  EXPECT_EQ(host_->closes, 0);
}

TEST_F(HomeLogicTest, LocationChangesByState) {
  // 0: a connect at once, without member refresh.
  logic_->switchConnectType();
  ASSERT_TRUE(until([&] { return host_->started.size() == 1; }));
  EXPECT_TRUE(backend().records(kApi + "/member/getInfo").empty());
  EXPECT_EQ(backend().records(kApi + "/clientUser/regionalRestrict/check").size(), 1u);
  EXPECT_EQ(state(), 1);

  // 1: neither a start nor an update.
  logic_->switchConnectType();
  settle(5);
  EXPECT_EQ(overlay_->toastText(), QString::fromUtf8(HomeLogic::kWtfToast));
  EXPECT_TRUE(host_->updated.empty());

  // 2: an update with the running ports, the state kept.
  platform::ChannelHandlers::handleUpdateVPNStatus(2);
  entities::DropOffPointsResponseArray tokyo;
  tokyo.qNodeCode = "JP-TYO";
  tokyo.routerName = "smart-jp";
  config::ConnectUtils::saveSelectedLocation(tokyo);
  // Drops the records of the first connect, which did fetch the configuration, so that the check
  // for no fetch at the end speaks of the update alone.
  backend().clearRecords();
  logic_->switchConnectType();
  ASSERT_TRUE(until([&] { return host_->updated.size() == 1; }));
  const auto first = parse(host_->started[0]);
  const auto update = parse(host_->updated[0]);
  // The ports are compared with those of the started text, since whatever already uses the local
  // ports must keep working across the change; only the proxy's source follows the new location.
  EXPECT_EQ(update["port"].value<std::int64_t>(), first["port"].value<std::int64_t>());
  EXPECT_EQ(update["socks_port"].value<std::int64_t>(), first["socks_port"].value<std::int64_t>());
  EXPECT_EQ(update["proxies"][0]["source_name"].value<std::string>(), "JP-TYO");
  EXPECT_EQ(state(), 2);
  // The cached configuration is used again: nothing fetched.
  EXPECT_TRUE(backend().records(kApi + "/pickUpPoint/config").empty());
}

TEST_F(HomeLogicTest, UpdatesWithEmptyCachesRefetch) {
  // State 2 is set by hand, without a connect before it, so nothing is cached and the update has
  // to fetch for itself.
  GlobalState::instance().connectState = global::ConnectState{2};
  logic_->switchConnectType();
  ASSERT_TRUE(until([&] { return host_->updated.size() == 1; }));
  EXPECT_EQ(backend().records(kApi + "/pickUpPoint/config").size(), 1u);
  EXPECT_EQ(state(), 2);

  // A refetch that fails: the fixed dialog and a stop.
  config::ConnectUtils::clearCache();
  // The update above filled the caches again. Had they not been cleared, the rules would not be
  // requested and this failure would never be met.
  scriptFailure(kApi + "/groupRule/get", 500, "rules down");
  logic_->switchConnectType();
  ASSERT_TRUE(until([&] { return host_->closes == 1 && clock_->pending() == 1; }));
  ASSERT_FALSE(overlay_->entries().empty());
  EXPECT_EQ(overlay_->entries().front().request.view.value("content").toString(),
            QString::fromUtf8(HomeLogic::kRefetchFailedDialog));
  // The stop after a failed refetch goes through the same 500 ms wait as a tapped one.
  clock_->advance(500ms);
  ASSERT_TRUE(until([&] { return state() == 0; }));
  // Still the one update from the first half: the failed refetch sent the host nothing.
  EXPECT_EQ(host_->updated.size(), 1u);
}

TEST_F(HomeLogicTest, NeedReloadUpdatesARunningConnection) {
  // SetUp does not call onInit, and without it the logic does not react to needReload, so it has
  // to come before the flag is set.
  logic_->onInit();
  GlobalState::instance().connectState = global::ConnectState{2};
  GlobalState::instance().needReload = true;
  ASSERT_TRUE(until([&] { return host_->updated.size() == 1; }));
  // The flow clears the flag itself once it has dealt with it.
  ASSERT_TRUE(until([&] { return !GlobalState::instance().needReload.value(); }));
  logic_->onClose();
}

TEST_F(HomeLogicTest, LifecycleLoadsTheSelectionAndRunsTheSignInSteps) {
  entities::DropOffPointsResponseArray tokyo;
  tokyo.qNodeCode = "JP-TYO";
  config::ConnectUtils::saveSelectedLocation(tokyo);
  int checks = 0;
  std::vector<std::string> ids;
  HomeServices services = HomeServices::defaults();
  services.checkVersion = [&] { ++checks; };
  services.setAnalyticsUserId = [&](const std::string& id) { ids.push_back(id); };
  auto user = *config::UserUtils::userModule().value();
  user.uuid = "uuid-ada";
  config::UserUtils::userModule() = user;
  // A second logic with counting services; the fixture's logic_ was never initialised, so it does
  // not join in when the sign-in state changes below.
  HomeLogic logic(api_.get(), services);
  logic.onInit();
  ASSERT_TRUE(GlobalState::instance().selectedLocation.value());
  EXPECT_EQ(GlobalState::instance().selectedLocation.value()->qNodeCode, "JP-TYO");

  // Shown while signed in: the member refresh, the update check and the user id.
  logic.onReady();
  ASSERT_TRUE(until([&] { return backend().records(kApi + "/member/getInfo").size() == 1; }));
  // One check over onInit and onReady together: being signed in already at onInit does not run the
  // steps a second time.
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(ids, std::vector<std::string>{"uuid-ada"});

  // A later sign-in: the steps again, without the member refresh.
  backend().clearRecords();
  // Goes through signed out first, so that the sign-in is a real change of state and not the same
  // value again.
  GlobalState::instance().signState = global::SignState::signOut();
  GlobalState::instance().signState = global::SignState::signIn();
  settle(5);
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(backend().records(kApi + "/member/getInfo").empty());

  // Closed: sign-ins are no longer heard.
  logic.onClose();
  GlobalState::instance().signState = global::SignState::signOut();
  GlobalState::instance().signState = global::SignState::signIn();
  settle(5);
  // The count stays at the 2 reached before onClose, one from onReady and one from the later
  // sign-in.
  EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace appcore::page
