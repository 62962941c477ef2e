// The home and settings tabs and the shared views in a window. Offscreen in the suite; with
// ZYVRA_SCREENS_PLATFORM=xcb (under xvfb-run) the same steps run in a real window, and the
// pictures under build/screens are those of that window.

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
#include "page/settings/settings_logic.hpp"
#include "platform/system_utils.hpp"
#include "qt_test_env.hpp"
#include "screen_kit.hpp"

Q_IMPORT_QML_PLUGIN(AppCore_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(AppCore_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(AppCore_HomePlugin)
Q_IMPORT_QML_PLUGIN(AppCore_SettingsPlugin)

namespace appcore::page {
namespace {

using nlohmann::json;

// A temporary HOME, the platform of ZYVRA_SCREENS_PLATFORM (offscreen by default) and the
// stand-in back end.
class ScreensEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ =
        std::filesystem::temp_directory_path() / ("zyvra-screens-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    for (const char* name : {"home", "config", "data", "cache", "runtime", "zyvra"}) {
      std::filesystem::create_directories(root_ / name);
    }
    ::chmod((root_ / "runtime").c_str(), 0700);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    const char* platform = std::getenv("ZYVRA_SCREENS_PLATFORM");
    ::setenv("QT_QPA_PLATFORM", platform && *platform ? platform : "offscreen", 1);
    if (!platform || std::string(platform) == "offscreen") {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    static int argc = 1;
    static char name[] = "Zyvra";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    backend_ = std::make_unique<appcore::testing::BackendPeer>();
    network::NetUrl::init({backend_->origin(), backend_->caFile().string()});
    config::PathConstant::init((root_ / "zyvra").string());
    global::LoggerManager::instance().initWithConfigDir((root_ / "zyvra").string());
  }
  void TearDown() override {
    backend_.reset();
    app_.reset();
    std::filesystem::remove_all(root_);
  }
  static appcore::testing::BackendPeer& backend() { return *backend_; }
  static const std::filesystem::path& root() { return root_; }

 private:
  static inline std::filesystem::path root_;
  static inline std::unique_ptr<appcore::testing::BackendPeer> backend_;
  std::unique_ptr<QApplication> app_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ScreensEnvironment);

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& state = global::GlobalState::instance();
    state.signState = global::SignState::signOut();
    state.connectState = global::ConnectState{0};
    state.webSignInRunning = false;
    state.hasUnreadTicket = false;
    state.selectedLocation = std::nullopt;
    config::UserUtils::userModule() = std::nullopt;
    i18n::TranslationStore::instance().install(i18n::Locale{"en", "", "US"});
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(ScreensEnvironment::root() /
                                                                    "preferences.json");
    config::LocalStorage::init(prefs_.get());
    components::DialogUtils::setOverlay(&overlay_);
    HomeViewServices::shared() = recordingHome();
    SettingsServices::shared() = recordingSettings();
    warnings_.start();
    engine_ = std::make_unique<QQmlEngine>();
    components::installScreenKit(*engine_);
  }
  void TearDown() override {
    window_.reset();
    engine_.reset();
    warnings_.stop();
    components::DialogUtils::setOverlay(nullptr);
    HomeViewServices::shared() = HomeViewServices::standard();
    SettingsServices::shared() = SettingsServices::standard();
    warnings_.expectNone();
  }

  HomeViewServices recordingHome() {
    HomeViewServices services;
    services.writeOperationLog = [](std::string_view) {};
    services.clickConnect = [this] { calls.emplace_back("clickConnect"); };
    services.stopConnect = [this] { calls.emplace_back("stopConnect"); };
    services.toLoginNative = [this] { calls.emplace_back("toLoginNative"); };
    return services;
  }
  SettingsServices recordingSettings() {
    SettingsServices services;
    services.isSignIn = [] { return global::GlobalState::instance().isSignIn(); };
    services.toLogin = [this] { calls.emplace_back("toLogin"); };
    services.openPage = [this](QString route) -> QCoro::Task<QVariant> {
      calls.push_back("open " + route.toStdString());
      co_return QVariant();
    };
    return services;
  }

  bool load() {
    QQmlComponent component(
        engine_.get(),
        QUrl::fromLocalFile(QStringLiteral(APPCORE_QML_TEST_DIR "/ScreensScene.qml")));
    QObject* object = component.create();
    if (!object) {
      ADD_FAILURE() << component.errorString().toStdString();
      return false;
    }
    window_.reset(qobject_cast<QQuickWindow*>(object));
    window_->show();
    window_->requestActivate();
    if (!until([this] { return window_->isExposed(); })) {
      ADD_FAILURE() << "the window was never shown";
      return false;
    }
    // On a busy display the page takes a few frames to lay out: wait until it holds still.
    QElapsedTimer clock;
    clock.start();
    QRectF last;
    int still = 0;
    while (still < 3 && clock.elapsed() < 5000) {
      settle();
      QThread::msleep(20);
      QRectF now = window_->contentItem()->childrenRect();
      if (auto* button = window_->findChild<QQuickItem*>(QStringLiteral("connectButton"))) {
        now = now.united(QRectF(button->mapToScene({0, 0}), QSizeF(1, 1)));
      }
      still = now == last && !now.isEmpty() ? still + 1 : 0;
      last = now;
    }
    return true;
  }
  void settle(int rounds = 10) {
    for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Waits up to 5 s for `done`.
  template <class F>
  bool until(F done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return done();
  }
  QQuickItem* find(const char* name) {
    auto* item = window_->findChild<QQuickItem*>(QString::fromLatin1(name));
    if (!item) ADD_FAILURE() << "no item " << name;
    return item;
  }
  QQuickItem* visibleItem(const char* name) {
    for (auto* item : window_->findChildren<QQuickItem*>(QString::fromLatin1(name))) {
      if (item->isVisible()) return item;
    }
    ADD_FAILURE() << "no visible item " << name;
    return nullptr;
  }
  void clickAt(QPointF scenePoint) {
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, scenePoint.toPoint());
    settle();
  }
  void click(QQuickItem* item) {
    clickAt(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)));
  }
  QImage grab() {
    settle();
    return window_->grabWindow();
  }
  void shoot(const std::string& name) {
    std::filesystem::create_directories(APPCORE_SCREENS_DIR);
    const QImage image = grab();
    ASSERT_FALSE(image.isNull());
    // The real window's pictures stand apart from the offscreen ones.
    const char* platform = std::getenv("ZYVRA_SCREENS_PLATFORM");
    const std::string prefix = platform && std::string(platform) == "xcb" ? "xvfb-" : "";
    ASSERT_TRUE(image.save(
        QString::fromStdString(std::string(APPCORE_SCREENS_DIR "/") + prefix + name + ".png")));
  }
  void setLocale(const char* locale) {
    i18n::TranslationStore::instance().updateLocale(i18n::Locale::parse(locale));
    settle();
  }
  void setTab(int tab) {
    window_->setProperty("tab", tab);
    settle();
  }

  std::vector<std::string> calls;
  components::DialogOverlay overlay_;
  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  appcore::testing::QtWarnings warnings_;
};

bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 &&
         std::abs(a.blue() - b.blue()) <= 8;
}

// A colour at `alpha` of 255 over white.
QColor overWhite(QColor colour, int alpha) {
  const auto mix = [alpha](int c) { return 255 - (255 - c) * alpha / 255; };
  return QColor(mix(colour.red()), mix(colour.green()), mix(colour.blue()));
}

TEST_F(ScreensTest, ConnectButtonByStateInFourLanguages) {
  ASSERT_TRUE(load());
  auto* button = find("connectButton");
  auto* hint = find("signInHint");
  const QPointF top = button->mapToScene(QPointF(100, 5 + 6));  // inside the 12-wide ring
  struct Row {
    int state;
    QColor ring;
    const char* label;
    const char* line;
  };
  const Row rows[] = {
      {0, QColor("#AAAAAA"), "CONNECT", "Unprotected"},
      {1, overWhite(QColor("#EDA151"), 144), "CONNECTING", "Unprotected"},
      {2, overWhite(QColor("#2BA245"), 144), "CONNECTED", "You are protected"},
      {3, overWhite(QColor("#2BA245"), 144), "CONNECTED", "Unprotected"},
      {4, overWhite(QColor("#EDA151"), 144), "CONNECTING", "Unprotected"},
  };
  const qreal buttonY = button->mapToScene({0, 0}).y();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    global::GlobalState::instance().connectState = global::ConnectState{row.state};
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
    const char* expected = row.state == 0                     ? "clickConnect"
                           : row.state >= 2 && row.state <= 3 ? "stopConnect"
                                                              : "";
    EXPECT_EQ(calls, *expected ? std::vector<std::string>{expected} : std::vector<std::string>{});
    if (row.state <= 2) shoot("home-state" + std::to_string(row.state) + "-en");
  }

  // Signed out with a web sign-in waiting: the hint shows, nothing above it moves.
  global::GlobalState::instance().connectState = global::ConnectState{0};
  EXPECT_EQ(hint->opacity(), 0);
  global::GlobalState::instance().webSignInRunning = true;
  settle();
  EXPECT_EQ(hint->opacity(), 1);
  EXPECT_EQ(button->mapToScene({0, 0}).y(), buttonY);
  calls.clear();
  click(hint);
  EXPECT_EQ(calls, std::vector<std::string>{"toLoginNative"});
  shoot("home-signed-out-hint-en");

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
  state.tunnelProblem = std::string("relayUnreachable");
  settle();
  EXPECT_EQ(find("stateLine")->property("text").toString(),
            "Connected, but the relay cannot be reached");
  EXPECT_EQ(find("connectLabel")->property("text").toString(), "CONNECTED");
  shoot("home-relay-unreachable-en");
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
  state.tunnelProblem = std::string();
}

TEST_F(ScreensTest, SettingsTabMarkerAndAccountRow) {
  ASSERT_TRUE(load());
  setTab(1);
  auto* text = visibleItem("userText");
  EXPECT_EQ(text->property("text").toString(), "Please sign in");
  EXPECT_FALSE(visibleItem("accountRow")->findChild<QQuickItem*>("copyButton")->isVisible());
  EXPECT_TRUE(visibleItem("accountRow")->findChild<QQuickItem*>("userArrow")->isVisible());
  click(visibleItem("accountRow"));
  click(find("feedbackEntry"));
  click(find("languageEntry"));
  EXPECT_EQ(calls, (std::vector<std::string>{"toLogin", "toLogin", "open /languages"}));

  const std::string mail = "someone.with.a.rather.long.address.indeed@mail.example.test";
  entities::UserInfoResponseData user;
  user.email = mail;
  user.token = "tok-ada-1";
  config::UserUtils::userModule() = user;
  global::GlobalState::instance().signState = global::SignState::signIn();
  global::GlobalState::instance().hasUnreadTicket = true;
  settle();
  EXPECT_TRUE(find("feedbackEntryMarker")->isVisible());
  EXPECT_TRUE(text->property("truncated").toBool());  // cut on screen
  click(visibleItem("accountRow")->findChild<QQuickItem*>("copyButton"));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), mail);  // copied whole
  EXPECT_EQ(overlay_.toastText(), "copied");
  shoot("settings-marker-en");
  for (const char* locale : {"zh_CN", "ja", "ar"}) {
    setLocale(locale);
    shoot(std::string("settings-marker-") + locale);
  }
  global::GlobalState::instance().hasUnreadTicket = false;
  settle();
  EXPECT_FALSE(find("feedbackEntryMarker")->isVisible());
}

TEST_F(ScreensTest, GridPicturesAndBareRow) {
  auto& backend = ScreensEnvironment::backend();
  backend.clearRecords();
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
  settle(2);
  EXPECT_TRUE(failing->findChild<QQuickItem*>("cachedSpinner")->isVisible());
  EXPECT_TRUE(until([&] { return failing->findChild<QQuickItem*>("cachedError")->isVisible(); }));
  EXPECT_FALSE(failing->findChild<QQuickItem*>("cachedSpinner")->isVisible());
  // The failing picture's own line is expected.
  std::erase_if(appcore::testing::QtWarnings::lines(), [](const std::string& line) {
    return line.find("/pictures/none.png") != line.npos;
  });
  EXPECT_EQ(backend.records("/pictures/none.png").size(), 4u);
  EXPECT_TRUE(find("noPicture")->findChild<QQuickItem*>("cachedError")->isVisible());

  // The grid draws the page's list: one add tile, then four pictures and none.
  auto* grid = find("nineGrid");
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
  platform::MacClient::setFileChooser([&](const QString&, const QStringList&) {
    return QStringList{picture, picture};
  });
  click(find("addTile"));
  click(find("addTile"));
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
  entities::UserInfoResponseData user;
  user.email = "ada@example.test";
  user.token = "tok-ada-1";
  config::UserUtils::userModule() = user;
  global::GlobalState::instance().signState = global::SignState::signIn();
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
