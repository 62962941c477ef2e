#pragma once

// The application's start as the host runs it, against the stand-in back end: a scripted host
// end over the method channel, the start-up chain, the root view in a window of the app's size,
// and the router the root view made. One stand-in per test program.

#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <AppleExtension/user_defaults.hpp>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend_peer.hpp"
#include "config/user_utils.hpp"
#include "global/global_state.hpp"
#include "network/websocket/websocket_utils.hpp"
#include "page/main/main_page.hpp"
#include "page/prepare/app_config.hpp"
#include "page/prepare/my_app_prepare.hpp"
#include "platform/channel_utils.hpp"
#include "qt_test_env.hpp"
#include "router/app_pages.hpp"
#include "router/detach.hpp"
#include "router/router.hpp"
#include "tools/encrypt_utils.hpp"
#include "tools/file_utils.hpp"

namespace appcore::testing {

// The stand-in as it ships, started after the Qt application.
class AppBackendEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { backend_ = std::make_unique<BackendPeer>(); }
  void TearDown() override { backend_.reset(); }
  static BackendPeer& backend() { return *backend_; }

 private:
  static inline std::unique_ptr<BackendPeer> backend_;
};

// Before the application, as the application's main does: the sign-in page's web view needs it.
inline const bool kWebEngine = [] {
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  QtWebEngineQuick::initialize();
  return true;
}();

inline ::testing::Environment* const kAppStartEnvironments[] = {
    ::testing::AddGlobalTestEnvironment(new QtEnvironment),
    ::testing::AddGlobalTestEnvironment(new AppBackendEnvironment)};

class AppStartTest : public ::testing::Test {
 protected:
  struct Window : prepare::WindowManager {
    QCoro::Task<void> ensureInitialized() override { co_return; }
    void apply(const prepare::WindowOptions&) override {}
    QCoro::Task<void> show() override { co_return; }
    QCoro::Task<void> focus() override { co_return; }
  };

  static constexpr const char* kEmail = "ada@example.test";
  static constexpr const char* kUuid = "3f0c6a52-2d4e-4b8e-9a51-0c9b7d6e1a01";
  static constexpr const char* kToken = "tok-ada-1";

  void SetUp() override {
    folder_ =
        QtEnvironment::root() /
        ("start-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(folder_ / "prefs.json");
    prepare::AppPrepare::setPreferences(prefs_.get());
    backend().unscript();
    backend().clearRecords();
    backend().command({{"op", "ws_clear"}});
    backend().command({{"op", "put_account"},
                       {"account",
                        {{"email", kEmail},
                         {"password", "correct horse"},
                         {"uuid", kUuid},
                         {"token", kToken},
                         {"member", {{"googleSub", "N"}, {"appleSub", "N"}, {"paypalSub", ""}}},
                         {"unread", 0}}}});
    namespace mc = zyvra::method_channel;
    auto ends = mc::MethodChannel::makePair(platform::ChannelUtils::kChannelName,
                                            platform::ChannelUtils::guiLoop(),
                                            platform::ChannelUtils::guiLoop());
    host_ = ends.second;
    host_->setMethodCallHandler([this](const mc::MethodCall& call, mc::MethodResult result) {
      if (call.method == "getConfigDirPath") return result.success(folder_.string());
      if (call.method == "getDeviceID") return result.success(std::string("device-1"));
      if (call.method == "uiChannelOnReady") return result.success();
      result.notImplemented();
    });
    platform::ChannelUtils::setChannel(ends.first);
  }

  void TearDown() override {
    network::WebsocketUtils::instance().dispose();
    view_.reset();
    router::Router::setCurrent(nullptr);
    platform::ChannelUtils::setChannel(nullptr);
    config::UserUtils::userModule() = config::UserUtils::Record{};
  }

  static BackendPeer& backend() { return AppBackendEnvironment::backend(); }

  // A user file as an earlier run of the application left it.
  void storeUser(const std::string& token) {
    const nlohmann::ordered_json record = {
        {"uuid", kUuid}, {"email", kEmail}, {"token", token}, {"companyID", 1}, {"groupID", 1}};
    tools::FileUtils::writeFile(tools::EncryptUtils::aesEncryptWithKey(record.dump()),
                                folder_ / "userInfo.json");
  }
  // The token of the user file; "" when it holds no record.
  std::string storedToken() const {
    const std::string stored = tools::FileUtils::readFile(folder_ / "userInfo.json");
    if (stored.empty()) return {};
    const std::string text = tools::EncryptUtils::aesDecrypt(stored);
    if (text.empty()) return {};
    return nlohmann::json::parse(text).value("token", std::string());
  }

  // The start-up chain and the root view as the host starts them; ends once "/main" is shown.
  void start() {
    auto environment = prepare::Environment::forOrigin(backend().origin());
    environment.caFile = backend().caFile().string();
    page::registerMainPage(nullptr);
    prepare::startUp(std::move(environment), std::make_shared<Window>());
    view_ = std::make_unique<QQuickView>();
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(375, 667);
    view_->setSource(router::AppPages::pageUrl("MyAppPrepare.qml"));
    ASSERT_EQ(view_->status(), QQuickView::Ready);
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    ASSERT_TRUE(waitFor([&] { return prepare() && prepare()->ready(); }));
  }

  prepare::AppPrepare* prepare() const {
    return qobject_cast<prepare::AppPrepare*>(
        view_->rootObject()->property("prepare").value<QObject*>());
  }
  router::Router* router() const { return prepare()->router(); }
  // The page on top of the route stack.
  QQuickItem* currentPage() const {
    auto* stack = view_->rootObject()->property("stack").value<QObject*>();
    return stack ? stack->property("currentItem").value<QQuickItem*>() : nullptr;
  }
  // An item of the current page by its objectName, searched in the scene (a Repeater's rows are
  // the page's items, not its QObject children).
  QQuickItem* findItem(const QString& name) const { return findIn(currentPage(), name); }
  static QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QQuickItem* found = findIn(child, name)) return found;
    }
    return nullptr;
  }
  // A tap as the user gives it: a click in the window at the item's centre.
  void tap(QQuickItem* item) {
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centre.toPoint());
    settle();
  }

  // Pumps the loop until `done` holds, ten seconds at most.
  static bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10'000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
  }
  static void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  std::filesystem::path folder_;
  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
  std::shared_ptr<zyvra::method_channel::MethodChannel> host_;
  std::unique_ptr<QQuickView> view_;
};

}  // namespace appcore::testing
