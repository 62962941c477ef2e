/*
 * Drives the home page's model through the process-wide GlobalState and checks what it then offers
 * the view: colours, text, signals and tap results. The services handed to the model only append
 * their names to a shared list, so a tap is judged by which calls it made and in what order. SetUp
 * puts the shared state back before each test, except the tunnel problem, which a test that sets
 * it must empty again. Text is compared after translation, or as a bare key where only the choice
 * of line matters.
 */
#include "page/home/home_model.hpp"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <string>
#include <vector>

#include "global/global_state.hpp"
#include "internationalization/translation_store.hpp"
#include "qt_test_env.hpp"

namespace appcore::page {
namespace {

// Registered while statics are initialised, so it is in place before the first test runs.
// googletest takes ownership of the pointer, which is why nothing here deletes it.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

using global::ConnectState;
using global::GlobalState;
using global::SignState;

// Records every service call; the location page closes with `locationResult`.
class HomeModelTest : public ::testing::Test {
 protected:
  // GlobalState outlives each fixture, so values left by one test would leak into the next without
  // this reset. The English locale is needed because the tables below compare translated text.
  void SetUp() override {
    i18n::TranslationStore::instance().install(i18n::Locale{"en", "", "US"});
    auto& state = GlobalState::instance();
    state.signState = SignState::signIn();
    state.connectState = ConnectState{0};
    state.webSignInRunning = false;
    state.selectedLocation = std::nullopt;
  }

  // The lambdas capture the fixture, so a model built from them must not outlive it; the tests
  // keep their models as locals of the test body for that reason.
  HomeViewServices recorder() {
    HomeViewServices services;
    services.writeOperationLog = [this](std::string_view text) { calls.emplace_back(text); };
    services.toLogin = [this] { calls.emplace_back("toLogin"); };
    services.toLoginNative = [this] { calls.emplace_back("toLoginNative"); };
    // A coroutine lambda keeps its captures in the closure and not in the coroutine frame, so the
    // closure must stay alive until the call has finished. The result is read when the call runs,
    // so a test sets it beforehand.
    services.openLocationList = [this]() -> QCoro::Task<QVariant> {
      calls.emplace_back("open /locationList");
      co_return locationResult;
    };
    services.clickConnect = [this] { calls.emplace_back("clickConnect"); };
    services.stopConnect = [this] { calls.emplace_back("stopConnect"); };
    services.switchConnectType = [this] { calls.emplace_back("switchConnectType"); };
    return services;
  }

  // Country is optional so that a test can build a location without one. The icon address is the
  // same for every location made here, so differences between two of them come from the country or
  // the router name.
  static entities::DropOffPointsResponseArray location(std::optional<std::string> country,
                                                       std::string routerName = "jp-01") {
    entities::DropOffPointsResponseArray made;
    made.country = std::move(country);
    made.iconUrl = "https://pictures.test/jp.png";
    made.routerName = std::move(routerName);
    return made;
  }

  std::vector<std::string> calls;
  QVariant locationResult;
};

TEST_F(HomeModelTest, ButtonByConnectState) {
  struct Row {
    int state;
    const char* kind;
    QColor top, bottom;
    const char* label;
    QColor labelColor;
    int pixelSize, bottomGap;
    // The model returns translation keys for this and the label, so both go through tr() before
    // they are compared with the English text.
    const char* stateLine;
    const char* tapRuns;  // "" for none
  };
  const QColor grey("#AAAAAA"), darkGrey("#888888");
  // The alpha of 144 out of 255 makes both ring colours roughly 56% opaque; a match on red, green
  // and blue alone would fail.
  const QColor orange(0xED, 0xA1, 0x51, 144), green(0x2B, 0xA2, 0x45, 144);
  // State 3 shares the button of state 2, and a tap stops the connection in both, but its line
  // still says "Unprotected". State 4 matches state 1 in full, including that a tap does nothing.
  const Row rows[] = {
      {0, "unConnect", grey, darkGrey, "CONNECT", grey, 14, 54, "Unprotected", "clickConnect"},
      {1, "connecting", orange, orange, "CONNECTING", grey, 14, 58, "Unprotected", ""},
      {2, "connected", green, green, "CONNECTED", green, 12, 58, "You are protected",
       "stopConnect"},
      {3, "connected", green, green, "CONNECTED", green, 12, 58, "Unprotected", "stopConnect"},
      {4, "connecting", orange, orange, "CONNECTING", grey, 14, 58, "Unprotected", ""},
  };
  // One model serves all rows, so the test also shows that the getters follow the current state
  // and do not keep the one found at construction.
  HomeModel model(recorder());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    GlobalState::instance().connectState = ConnectState{row.state};
    EXPECT_EQ(model.buttonKind(), row.kind);
    EXPECT_EQ(model.ringTop(), row.top);
    EXPECT_EQ(model.ringBottom(), row.bottom);
    EXPECT_EQ(i18n::tr(model.labelKey().toStdString()), row.label);
    EXPECT_EQ(model.labelColor(), row.labelColor);
    EXPECT_EQ(model.labelPixelSize(), row.pixelSize);
    EXPECT_EQ(model.labelBottom(), row.bottomGap);
    EXPECT_EQ(i18n::tr(model.stateLine().toStdString()), row.stateLine);
    // The list grows across rows; without clearing, a tap would be compared with the calls of
    // earlier rows too.
    calls.clear();
    model.tapButton();
    // An empty tapRuns has to become an empty list and not a list holding one empty string, so
    // that states 1 and 4 prove that no service ran.
    EXPECT_EQ(calls, std::string(row.tapRuns).empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{row.tapRuns});
  }
}

// A problem the desktop application reported replaces the state's own line only where the state
// alone would hide it.
TEST_F(HomeModelTest, StateLineByTunnelProblem) {
  struct Row {
    int state;
    const char* problem;
    const char* stateLine;
  };
  // The same problem can count in one state and be ignored in another: "relayUnreachable" changes
  // the line in state 2 but not in state 0, while "helperStopped" changes it in state 0 but not in
  // states 1 and 2.
  const Row rows[] = {
      {2, "", "You are protected"},
      {2, "relayUnreachable", "Connected, but the relay cannot be reached"},
      {2, "helperStopped", "You are protected"},
      {0, "relayUnreachable", "Unprotected"},
      {0, "coreStopped", "Unprotected: the tunnel stopped unexpectedly"},
      {0, "helperStopped", "Unprotected: the helper stopped unexpectedly"},
      {0, "dnsNotRestored", "Unprotected: names may not resolve until you connect again"},
      {1, "helperStopped", "Unprotected"},
  };
  HomeModel model(recorder());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.state) + " " + row.problem);
    GlobalState::instance().connectState = ConnectState{row.state};
    GlobalState::instance().tunnelProblem = std::string(row.problem);
    EXPECT_EQ(i18n::tr(model.stateLine().toStdString()), row.stateLine);
  }
  // SetUp does not reset this value, so leaving the last problem in place could alter the state
  // line seen by later tests.
  GlobalState::instance().tunnelProblem = std::string();
}

// A reported problem reaches the view's state line.
TEST_F(HomeModelTest, TunnelProblemsReachTheView) {
  HomeModel model(recorder());
  GlobalState::instance().connectState = ConnectState{2};
  int heard = 0;
  // Connected after the state is set to 2, so that change is not counted. The two signals expected
  // below are one for the problem appearing and one for it being cleared.
  QObject::connect(&model, &HomeModel::stateLineChanged, [&] { ++heard; });
  GlobalState::instance().tunnelProblem = std::string("relayUnreachable");
  EXPECT_EQ(model.stateLine(), "homeRelayUnreachable");
  GlobalState::instance().tunnelProblem = std::string();
  EXPECT_EQ(model.stateLine(), "homeConnected");
  EXPECT_EQ(heard, 2);
}

TEST_F(HomeModelTest, StateChangesReachTheView) {
  HomeModel model(recorder());
  int heard = 0;
  QObject::connect(&model, &HomeModel::connectStateChanged, [&] { ++heard; });
  // The state starts at 0 from SetUp, so the three assignments are 0 to 1, 1 to 1 and 1 to 2, of
  // which only two are changes.
  GlobalState::instance().connectState = ConnectState{1};
  GlobalState::instance().connectState = ConnectState{1};  // equal: nobody hears
  GlobalState::instance().connectState = ConnectState{2};
  EXPECT_EQ(heard, 2);
}

TEST_F(HomeModelTest, OnlyTheCircleTakesTaps) {
  CircleMask mask;  // 200 across
  // The centre is (100, 100) and the radius 100. For (30, 30) the squared distance is 4900 + 4900
  // = 9800, under 10000 and so inside; for (29, 29) it is 5041 + 5041 = 10082, so outside. Points
  // exactly on the rim, such as (100, 0), count as inside.
  const std::pair<QPointF, bool> points[] = {
      {{100, 100}, true}, {{100, 0}, true},  {{0, 100}, true},    {{199.5, 100}, true},
      {{30, 30}, true},   {{10, 10}, false}, {{190, 190}, false}, {{200, 0}, false},
      {{29, 29}, false},  {{-1, 100}, false}};
  for (const auto& [point, inside] : points) {
    EXPECT_EQ(mask.contains(point), inside) << point.x() << "," << point.y();
  }
  // The centre moves with the diameter: it is now (50, 50) with radius 50, so the old centre lies
  // about 70.7 away and falls outside.
  mask.setDiameter(100);
  EXPECT_FALSE(mask.contains({100, 100}));
  EXPECT_TRUE(mask.contains({50, 50}));
}

TEST_F(HomeModelTest, LocationTile) {
  HomeModel model(recorder());
  // No selected location means smart mode, which SetUp arranged by storing nullopt.
  EXPECT_TRUE(model.smartMode());
  EXPECT_FALSE(model.iconOutlined());

  GlobalState::instance().selectedLocation = location("Japan");
  EXPECT_FALSE(model.smartMode());
  EXPECT_EQ(model.country(), "Japan");
  EXPECT_EQ(model.iconUrl(), "https://pictures.test/jp.png");
  EXPECT_TRUE(model.iconOutlined());

  GlobalState::instance().selectedLocation = location(std::nullopt, "smartcn-zyvra001p");
  EXPECT_EQ(model.country(), "Unknown");
  EXPECT_FALSE(model.iconOutlined());  // that location's picture has no outline
}

TEST_F(HomeModelTest, HintOnlyWhileSignedOutAndWebSignInRuns) {
  // Both conditions are needed: signed in with a running sign-in stays hidden, and so does signed
  // out without one. Being offline counts like being signed out.
  const std::tuple<SignState, bool, bool> rows[] = {
      {SignState::signIn(), false, false},  {SignState::signIn(), true, false},
      {SignState::signOut(), false, false}, {SignState::signOut(), true, true},
      {SignState::offLine(), true, true},
  };
  HomeModel model(recorder());
  for (const auto& [sign, running, visible] : rows) {
    GlobalState::instance().signState = sign;
    GlobalState::instance().webSignInRunning = running;
    EXPECT_EQ(model.hintVisible(), visible) << sign.value << " " << running;
    calls.clear();
    model.clickHint();
    // The click checks visibility itself, so a hidden hint runs no service. Only the number of
    // calls is checked here, not which one was made.
    EXPECT_EQ(calls.size(), visible ? 1u : 0u);
  }
  // The last row left the state offline with the sign-in running, so this changes one condition
  // alone and shows that it is enough to hide the hint.
  GlobalState::instance().webSignInRunning = false;  // the sign-in ended: hidden again
  EXPECT_FALSE(model.hintVisible());
}

TEST_F(HomeModelTest, ClickLocation) {
  struct Row {
    const char* name;
    SignState sign;
    int state;
    // What the location page closes with; {} is an invalid QVariant, standing for a page that
    // closed without a result.
    QVariant result;
    std::vector<std::string> expected;
  };
  const std::string trigger = "_clickLocation trigger", open = "open /locationList",
                    none = "_clickLocation return for Get connectType is null";
  // The first two rows stop before the page opens. After it has opened, only a true result
  // switches the connection, whether the state is 2 or 0; false and a missing result both end in
  // the same log line.
  const Row rows[] = {
      {"signed out", SignState::signOut(), 0, {}, {trigger, "toLogin"}},
      {"connecting",
       SignState::signIn(),
       1,
       {},
       {trigger, "_clickLocation return for isConnecting already"}},
      {"applied", SignState::signIn(), 2, true, {trigger, open, "switchConnectType"}},
      {"applied unconnected", SignState::signIn(), 0, true, {trigger, open, "switchConnectType"}},
      {"not applied", SignState::signIn(), 2, false, {trigger, open, none}},
      {"no result", SignState::signIn(), 0, {}, {trigger, open, none}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HomeModel model(recorder());
    GlobalState::instance().signState = row.sign;
    GlobalState::instance().connectState = ConnectState{row.state};
    locationResult = row.result;
    calls.clear();
    // onClickLocation is a coroutine, so its calls are compared only once attempt() has handed
    // back its outcome.
    EXPECT_TRUE(appcore::testing::attempt(model.onClickLocation()).has_value());
    EXPECT_EQ(calls, row.expected);
  }
}

}  // namespace
}  // namespace appcore::page
