#pragma once

// The main page's tabs and the shared views in a window, against the stand-in back end.
// Offscreen in the suite; with ZYVRA_SCREENS_PLATFORM=xcb (under xvfb-run) the same steps run
// in a real window, and the pictures under build/screens are those of that window.

#include <gtest/gtest.h>

#include <AppleExtension/user_defaults.hpp>
#include <QApplication>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QtTest/QTest>
#include <filesystem>

#include "backend_peer.hpp"
#include "components/dialog/dialog_utils.hpp"
#include "config/local_storage.hpp"
#include "config/path_constant.hpp"
#include "config/user_utils.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "internationalization/translation_store.hpp"
#include "network/net_client.hpp"
#include "qt_test_env.hpp"
#include "screen_kit.hpp"

namespace appcore::page {

// A temporary HOME, the platform of ZYVRA_SCREENS_PLATFORM (offscreen by default) and the
// stand-in back end.
class ScreensEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The process id keeps runs that go on at the same time apart; leftovers under the same name
    // are removed first.
    root_ =
        std::filesystem::temp_directory_path() / ("zyvra-screens-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    // The home and XDG variables are pointed at these folders to keep the user's own files out of
    // the tests. The runtime folder gets mode 0700, as Qt warns when others can access it.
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
    // Has to be settled before the application object is made, because Qt reads QT_QPA_PLATFORM in
    // its constructor.
    const char* platform = std::getenv("ZYVRA_SCREENS_PLATFORM");
    ::setenv("QT_QPA_PLATFORM", platform && *platform ? platform : "offscreen", 1);
    if (!platform || std::string(platform) == "offscreen") {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // not locals of this function.
    static int argc = 1;
    static char name[] = "Zyvra";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    backend_ = std::make_unique<appcore::testing::BackendPeer>();
    // Needs the running back end, whose origin and certificate file are taken here.
    network::NetUrl::init({backend_->origin(), backend_->caFile().string()});
    config::PathConstant::init((root_ / "zyvra").string());
    global::LoggerManager::instance().initWithConfigDir((root_ / "zyvra").string());
  }
  void TearDown() override {
    // Back end first, then the application, and the folder last, when neither of them can still be
    // using it.
    backend_.reset();
    app_.reset();
    std::filesystem::remove_all(root_);
  }
  // Valid only between SetUp and TearDown of the environment.
  static appcore::testing::BackendPeer& backend() { return *backend_; }
  static const std::filesystem::path& root() { return root_; }

 private:
  // Static, so that tests reach the folder and the back end without holding the environment
  // object.
  static inline std::filesystem::path root_;
  static inline std::unique_ptr<appcore::testing::BackendPeer> backend_;
  std::unique_ptr<QApplication> app_;
};

class TabsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state is one object for the whole process, so what an earlier test left behind is put
    // back here: signed out, not connected, no unread ticket, no chosen location and no user.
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
    // DialogUtils gets the address of a member, which TearDown takes back before the member dies.
    // It has to be set before a scene loads, because Kit's `overlay` is a constant property that
    // bindings do not read again.
    components::DialogUtils::setOverlay(&overlay_);
    warnings_.start();
    engine_ = std::make_unique<QQmlEngine>();
    components::installScreenKit(*engine_);
  }
  void TearDown() override {
    // The window goes before the engine that made its items, and warnings from both destructions
    // are still collected.
    window_.reset();
    engine_.reset();
    warnings_.stop();
    components::DialogUtils::setOverlay(nullptr);
    warnings_.expectNone();
  }

  // The scene `file` of the test's folder, shown once it holds still.
  bool load(const char* file) {
    QQmlComponent component(
        engine_.get(),
        QUrl::fromLocalFile(QStringLiteral(APPCORE_QML_TEST_DIR "/") + QString::fromLatin1(file)));
    QObject* object = component.create();
    if (!object) {
      ADD_FAILURE() << component.errorString().toStdString();
      return false;
    }
    // The scene's root has to be a window, which the fixture then owns.
    window_.reset(qobject_cast<QQuickWindow*>(object));
    window_->show();
    window_->requestActivate();
    // Clicks and pictures need a window that is really on the display, and show() alone does not
    // promise that yet.
    if (!until([this] { return window_->isExposed(); })) {
      ADD_FAILURE() << "the window was never shown";
      return false;
    }
    // On a busy display the page takes a few frames to lay out: wait until it holds still.
    QElapsedTimer clock;
    clock.start();
    QRectF last;
    int still = 0;
    // Three comparisons in a row have to match: with the areas A, B, B, B, B the count goes 0, 0,
    // 1, 2, 3. A change sets it back to 0. After 5 s the loop ends regardless, and the scene still
    // counts as loaded.
    while (still < 3 && clock.elapsed() < 5000) {
      settle();
      QThread::msleep(20);
      QRectF now = window_->contentItem()->childrenRect();
      if (auto* button = window_->findChild<QQuickItem*>(QStringLiteral("connectButton"))) {
        now = now.united(QRectF(button->mapToScene({0, 0}), QSizeF(1, 1)));
      }
      // An empty area never counts as still, or a scene that has not been laid out yet would pass
      // at once.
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
    // Asked once more, so a condition that came true in the last round counts even when the time
    // is up.
    return done();
  }
  QQuickItem* find(const char* name) {
    auto* item = window_->findChild<QQuickItem*>(QString::fromLatin1(name));
    if (!item) ADD_FAILURE() << "no item " << name;
    return item;
  }
  QQuickItem* visibleItem(const char* name) {
    // Several items may carry the same object name; the first visible one is taken.
    for (auto* item : window_->findChildren<QQuickItem*>(QString::fromLatin1(name))) {
      if (item->isVisible()) return item;
    }
    ADD_FAILURE() << "no visible item " << name;
    return nullptr;
  }
  // Takes a point, so a test can also click where there is no named item.
  void clickAt(QPointF scenePoint) {
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, scenePoint.toPoint());
    settle();
  }
  void click(QQuickItem* item) {
    clickAt(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)));
  }
  QImage grab() {
    // Pending changes are handled first, so the picture shows the state the test has just set.
    settle();
    return window_->grabWindow();
  }
  void shoot(const std::string& name) {
    std::filesystem::create_directories(APPCORE_SCREENS_DIR);
    const QImage image = grab();
    ASSERT_FALSE(image.isNull());
    // The real window's pictures stand apart from the offscreen ones.
    const char* platform = std::getenv("ZYVRA_SCREENS_PLATFORM");
    // Under xcb the name "home" gives "xvfb-home.png", otherwise "home.png", so neither run
    // overwrites the other's pictures.
    const std::string prefix = platform && std::string(platform) == "xcb" ? "xvfb-" : "";
    ASSERT_TRUE(image.save(
        QString::fromStdString(std::string(APPCORE_SCREENS_DIR "/") + prefix + name + ".png")));
  }
  void setLocale(const char* locale) {
    i18n::TranslationStore::instance().updateLocale(i18n::Locale::parse(locale));
    settle();
  }
  void setTab(int tab) {
    // Written to the scene's root from outside, so the scene has to declare `tab` for its bindings
    // to follow.
    window_->setProperty("tab", tab);
    settle();
  }

  // The fixture leaves this list alone; GoogleTest makes a new fixture object for each test, so it
  // starts empty.
  std::vector<std::string> calls;
  components::DialogOverlay overlay_;
  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  appcore::testing::QtWarnings warnings_;
};

}  // namespace appcore::page
