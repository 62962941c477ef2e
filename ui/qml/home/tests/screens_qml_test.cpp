// The home tab and the shared views in a window (see tabs_fixture.hpp).

#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include <AppleExtension/user_defaults.hpp>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>

#include "backend_peer.hpp"
#include "components/dialog/dialog_utils.hpp"
#include "components/utils/utils.hpp"
#include "components/views/nine_image_view.hpp"
#include "components/views/not_available_use_view.hpp"
#include "config/local_storage.hpp"
#include "config/path_constant.hpp"
#include "config/user_utils.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "internationalization/translation_store.hpp"
#include "network/member_info_api.hpp"
#include "network/net_client.hpp"
#include "page/home/home_model.hpp"
#include "platform/system_utils.hpp"
#include "qt_test_env.hpp"
#include "screen_kit.hpp"
#include "tabs_fixture.hpp"

// These plugins are linked statically: without the imports their QML modules would not be
// registered and the scene could not load.
Q_IMPORT_QML_PLUGIN(AppCore_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(AppCore_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(AppCore_HomePlugin)

namespace appcore::page {
namespace {

using nlohmann::json;

// gtest takes ownership of the environment; the constant exists so that the registration runs
// before main.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ScreensEnvironment);

// Replaces the home view's services with recorders, so that a tap appears as a name in calls and
// starts no real connection. The services are one shared object, so TearDown has to put the
// standard ones back.
class ScreensTest : public TabsTest {
 protected:
  void SetUp() override {
    TabsTest::SetUp();
    HomeViewServices::shared() = recordingHome();
  }
  void TearDown() override {
    TabsTest::TearDown();
    HomeViewServices::shared() = HomeViewServices::standard();
  }
  bool load() { return TabsTest::load("ScreensScene.qml"); }

  // The handlers capture this and must not be left installed after the fixture is gone. Operation
  // logging is a no-op, which keeps calls down to the actions a tap causes.
  HomeViewServices recordingHome() {
    HomeViewServices services;
    services.writeOperationLog = [](std::string_view) {};
    services.clickConnect = [this] { calls.emplace_back("clickConnect"); };
    services.stopConnect = [this] { calls.emplace_back("stopConnect"); };
    services.toLoginNative = [this] { calls.emplace_back("toLoginNative"); };
    return services;
  }
};

// Each channel may differ by up to 8, which absorbs rounding and edge blending: 43 against 51
// matches, 43 against 52 does not. Alpha is ignored.
bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 &&
         std::abs(a.blue() - b.blue()) <= 8;
}

// A colour at `alpha` of 255 over white.
QColor overWhite(QColor colour, int alpha) {
  // Integer division drops the fraction. For #EDA151 at 144, red is 255 - 18 * 144 / 255 = 245,
  // green 202 and blue 157.
  const auto mix = [alpha](int c) { return 255 - (255 - c) * alpha / 255; };
  return QColor(mix(colour.red()), mix(colour.green()), mix(colour.blue()));
}

TEST_F(ScreensTest, ConnectButtonByStateInFourLanguages) {
  ASSERT_TRUE(load());
  auto* button = find("connectButton");
  auto* hint = find("signInHint");
  // The sample point is 11 below the button's top edge: 5 to reach the ring, then 6 for the middle
  // of its width.
  const QPointF top = button->mapToScene(QPointF(100, 5 + 6));  // inside the 12-wide ring
  struct Row {
    int state;
    QColor ring;
    const char* label;
    const char* line;
  };
  // States 3 and 4 look like 2 and 1 in ring and label, but the line claims protection in state 2
  // alone.
  const Row rows[] = {
      {0, QColor("#AAAAAA"), "CONNECT", "Unprotected"},
      {1, overWhite(QColor("#EDA151"), 144), "CONNECTING", "Unprotected"},
      {2, overWhite(QColor("#2BA245"), 144), "CONNECTED", "You are protected"},
      {3, overWhite(QColor("#2BA245"), 144), "CONNECTED", "Unprotected"},
      {4, overWhite(QColor("#EDA151"), 144), "CONNECTING", "Unprotected"},
  };
  // Kept as the reference for the check below that showing the hint does not shift the button.
  const qreal buttonY = button->mapToScene({0, 0}).y();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    global::GlobalState::instance().connectState = global::ConnectState{row.state};
    // The bindings need event loop time to follow the new state before texts and pixels are read.
    settle();
    EXPECT_EQ(find("connectLabel")->property("text").toString(), row.label);
    EXPECT_EQ(find("stateLine")->property("text").toString(), row.line);
    const QColor pixel = grab().pixelColor(top.toPoint());
    EXPECT_TRUE(near(pixel, row.ring))
        << pixel.name().toStdString() << " for " << row.ring.name().toStdString();
    // A corner of the square is outside the circle: never a tap.
    calls.clear();
    clickAt(button->mapToScene(QPointF(8, 8)));
    EXPECT_TRUE(calls.empty());
    click(button);
    // A tap connects from state 0 and stops from 2 or 3. In 1 and 4, while connecting, it must do
    // nothing, so the expected list is empty.
    const char* expected = row.state == 0                     ? "clickConnect"
                           : row.state >= 2 && row.state <= 3 ? "stopConnect"
                                                              : "";
    EXPECT_EQ(calls, *expected ? std::vector<std::string>{expected} : std::vector<std::string>{});
    if (row.state <= 2) shoot("home-state" + std::to_string(row.state) + "-en");
  }

  // Signed out with a web sign-in waiting: the hint shows, nothing above it moves.
  global::GlobalState::instance().connectState = global::ConnectState{0};
  // The hint is hidden through its opacity, which does not take it out of the layout, so the
  // button's y must match exactly once it appears.
  EXPECT_EQ(hint->opacity(), 0);
  global::GlobalState::instance().webSignInRunning = true;
  settle();
  EXPECT_EQ(hint->opacity(), 1);
  EXPECT_EQ(button->mapToScene({0, 0}).y(), buttonY);
  calls.clear();
  click(hint);
  EXPECT_EQ(calls, std::vector<std::string>{"toLoginNative"});
  shoot("home-signed-out-hint-en");

  // webSignInRunning is still true here, which the hint pictures need. The inner loop ends in
  // state 2, so the state goes back to 0 before each of them.
  for (const char* locale : {"zh_CN", "ja", "ar"}) {
    setLocale(locale);
    for (int state : {0, 1, 2}) {
      global::GlobalState::instance().connectState = global::ConnectState{state};
      shoot("home-state" + std::to_string(state) + "-" + locale);
    }
    global::GlobalState::instance().connectState = global::ConnectState{0};
    shoot(std::string("home-signed-out-hint-") + locale);
  }
}

// The home screen when the tunnel is not what its state says: a connected tunnel whose relay
// cannot be reached, and one that the daemon's end stopped.
TEST_F(ScreensTest, TunnelProblemsOnTheStateLine) {
  ASSERT_TRUE(load());
  auto& state = global::GlobalState::instance();
  state.connectState = global::ConnectState{2};
  // The problem replaces the text of the state line only; the button still reads CONNECTED because
  // connectState is unchanged.
  state.tunnelProblem = std::string("relayUnreachable");
  settle();
  EXPECT_EQ(find("stateLine")->property("text").toString(),
            "Connected, but the relay cannot be reached");
  EXPECT_EQ(find("connectLabel")->property("text").toString(), "CONNECTED");
  shoot("home-relay-unreachable-en");
  // The same field also applies while disconnected: the line then warns about name lookup instead
  // of showing the plain "Unprotected".
  state.connectState = global::ConnectState{0};
  state.tunnelProblem = std::string("dnsNotRestored");
  settle();
  EXPECT_EQ(find("stateLine")->property("text").toString(),
            "Unprotected: names may not resolve until you connect again");
  shoot("home-dns-not-restored-en");
  for (const char* locale : {"zh_CN", "ar"}) {
    setLocale(locale);
    state.connectState = global::ConnectState{2};
    state.tunnelProblem = std::string("relayUnreachable");
    shoot(std::string("home-relay-unreachable-") + locale);
    state.connectState = global::ConnectState{0};
    state.tunnelProblem = std::string("dnsNotRestored");
    shoot(std::string("home-dns-not-restored-") + locale);
  }
  // GlobalState is shared by the whole process, so the problem is cleared to keep it out of later
  // tests.
  state.tunnelProblem = std::string();
}

TEST_F(ScreensTest, GridPicturesAndBareRow) {
  auto& backend = ScreensEnvironment::backend();
  // Drops earlier requests, so that the count checked below covers this test alone.
  backend.clearRecords();
  // Ten 404 answers are more than the four requests the view makes, so the script cannot run out
  // during the retries.
  backend.script("/pictures/none.png",
                 json::array({{{"status", 404}, {"body", "no"}, {"times", 10}}}));
  ASSERT_TRUE(load());
  setTab(2);
  // The bare row has no action: no arrow, taps do nothing.
  auto* bare = find("bareRow");
  EXPECT_FALSE(bare->findChild<QQuickItem*>("userArrow")->isVisible());
  EXPECT_FALSE(bare->findChild<QQuickItem*>("userRowTap")->property("enabled").toBool());

  auto* failing = find("failingPicture");
  window_->setProperty("failingUrl",
                       QString::fromStdString(backend.origin() + "/pictures/none.png"));
  // A short wait on purpose: the spinner has to be seen while the attempts are still running.
  settle(2);
  EXPECT_TRUE(failing->findChild<QQuickItem*>("cachedSpinner")->isVisible());
  EXPECT_TRUE(until([&] { return failing->findChild<QQuickItem*>("cachedError")->isVisible(); }));
  EXPECT_FALSE(failing->findChild<QQuickItem*>("cachedSpinner")->isVisible());
  // The failing picture's own line is expected.
  std::erase_if(appcore::testing::QtWarnings::lines(), [](const std::string& line) {
    // Only warnings that name this picture are removed; any other warning stays in the list.
    return line.find("/pictures/none.png") != line.npos;
  });
  // The error appears after four failed requests, a first try and three repeats.
  EXPECT_EQ(backend.records("/pictures/none.png").size(), 4u);
  EXPECT_TRUE(find("noPicture")->findChild<QQuickItem*>("cachedError")->isVisible());

  // The grid draws the page's list: one add tile, then four pictures and none.
  auto* grid = find("nineGrid");
  // Counts the visible tiles among the grid's direct children. The add tile counts as one, and a
  // hidden tile does not count.
  auto tiles = [&] {
    int shown = 0;
    for (auto* child : grid->childItems()) {
      const QString name = child->objectName();
      shown += child->isVisible() && (name.startsWith("pictureTile") || name == "addTile");
    }
    return shown;
  };
  EXPECT_EQ(tiles(), 1);
  const QString picture =
      QString::fromStdString((ScreensEnvironment::root() / "shot.png").string());
  QImage shot(8, 8, QImage::Format_RGB32);
  shot.fill(QColor("#4a90d9"));
  shot.save(picture);
  // Each click on the add tile yields the same file twice, so duplicates must be accepted. The
  // handler refers to the local picture and has to be removed before the test ends.
  platform::MacClient::setFileChooser([&](const QString&, const QStringList&) {
    return QStringList{picture, picture};
  });
  click(find("addTile"));
  click(find("addTile"));
  // The first click gives two pictures and the add tile, the second gives four pictures. Four is
  // the limit, so the add tile hides.
  EXPECT_EQ(tiles(), 4);
  EXPECT_FALSE(find("addTile")->isVisible());
  // Delegates have no object parent: reached through the grid's items.
  QQuickItem* second = nullptr;
  for (auto* child : grid->childItems()) {
    if (child->objectName() == "pictureTile1")
      second = child->findChild<QQuickItem*>("removeButton1");
  }
  ASSERT_TRUE(second);
  click(second);
  EXPECT_EQ(tiles(), 4);  // three and the add tile
  EXPECT_TRUE(find("addTile")->isVisible());
  platform::MacClient::setFileChooser(nullptr);
  shoot("views-grid-en");
}

// A blacklist answer to the member request signs the user out and raises a notice. Neither the
// mask nor Escape may close it; its button calls the app closer.
TEST_F(ScreensTest, BlacklistedCountryNoticeOnlyItsButtonEnds) {
  components::NotAvailableUseView::install();
  auto& backend = ScreensEnvironment::backend();
  backend.script(
      "/kestrom/api/member/getInfo",
      json::array(
          {{{"status", 403},
            {"body",
             {{"code", "ERR_COUNTRY_BLACKLIST"}, {"msg", "not here"}, {"success", false}}}}}));
  ASSERT_TRUE(load());
  // Starts from a signed-in user with a token, so that the sign-out checked below is a real
  // change.
  entities::UserInfoResponseData user;
  user.email = "ada@example.test";
  user.token = "tok-ada-1";
  config::UserUtils::userModule() = user;
  global::GlobalState::instance().signState = global::SignState::signIn();
  // The temporary stream closes at the end of this statement, so the id is on disk before the
  // refresh starts.
  std::ofstream(config::PathConstant::kestromIDFilePath()) << "device-1";
  EXPECT_FALSE(appcore::testing::await(network::MemberInfoApi::instance().refreshMemberInfo()));
  EXPECT_TRUE(global::GlobalState::instance().isSignOut());
  settle();
  auto* notice = find("notAvailableUseView");
  ASSERT_TRUE(notice && notice->isVisible());
  shoot("notice-en");
  clickAt({5, 5});  // the mask
  QTest::keyClick(window_.get(), Qt::Key_Escape);
  settle();
  // One overlay entry means that the tap and the key neither closed the notice nor opened a second
  // one.
  EXPECT_EQ(overlay_.entries().size(), 1u);
  int closed = 0;
  utils::setAppCloser([&] { ++closed; });
  click(find("noticeConfirm"));
  EXPECT_EQ(closed, 1);
  utils::setAppCloser({});
  setLocale("ar");
  shoot("notice-ar");
}

}  // namespace
}  // namespace appcore::page
