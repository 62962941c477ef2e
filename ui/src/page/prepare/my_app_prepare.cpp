/*
 * Takes the root view from the end of the start-up chain to its first route. build() starts run()
 * at once or on the chain's signal; run() awaits beforeInit(), raises ready, pushes the initial
 * route and then restores the session. The router is made with the AppPrepare object and published
 * as the current one, which is how the QML singleton and other code reach it. startUp() registers
 * the QML types before it detaches the chain, so the host can load the root right after it
 * returns.
 */
#include "page/prepare/my_app_prepare.hpp"

#include <QQmlEngine>
#include <QtQml>
#include <chrono>
#include <ctime>
#include <iostream>

#include "about_pages.hpp"
#include "account_pages.hpp"
#include "components/views/not_available_use_view.hpp"
#include "components_pages.hpp"
#include "config/local_storage.hpp"
#include "devices_pages.hpp"
#include "global/app_services.hpp"
#include "global/db_utils.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "location_pages.hpp"
#include "login_pages.hpp"
#include "logviewer_pages.hpp"
#include "main_pages.hpp"
#include "page/login/login_utils.hpp"
#include "page/main/main_page.hpp"
#include "platform/platform_native_utils.hpp"
#include "router/app_pages.hpp"
#include "router/detach.hpp"
#include "screen_kit.hpp"
#include "support_pages.hpp"

namespace appcore::prepare {
namespace {

// Returned by reference so that setPreferences() can assign through it. The slot holds a bare
// pointer that nothing here deletes: whoever sets a store keeps it alive for beforeInit().
zyvra::apple_extension::UserDefaults*& preferences() {
  static zyvra::apple_extension::UserDefaults* store = nullptr;
  return store;
}

void log(const std::string& text) { global::LoggerManager::instance().writeOperationLog(text); }

// "2024-05-01 10:20:30.123456", local time.
std::string localTimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder within the second, taken from the same `now` as the seconds so that the two
  // parts belong together.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1'000'000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  char fraction[16];
  // Padded to six digits, or 42 microseconds would read as ".42" instead of ".000042".
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
  return std::string(text, length) + fraction;
}

}  // namespace

AppPrepare::AppPrepare(QObject* parent)
    : QObject(parent), router_(std::make_unique<router::Router>(router::AppPages::routes())) {
  // The unique_ptr deletes the router. Without this mark the QML engine could claim it when it is
  // handed to script, and it would be deleted twice.
  QQmlEngine::setObjectOwnership(router_.get(), QQmlEngine::CppOwnership);
  router::Router::setCurrent(router_.get());
}

AppPrepare::~AppPrepare() {
  // Another AppPrepare may have published its own router since; that one has to stay current.
  if (router::Router::current() == router_.get()) router::Router::setCurrent(nullptr);
}

void AppPrepare::setPreferences(zyvra::apple_extension::UserDefaults* store) {
  preferences() = store;
}

void AppPrepare::build() {
  // A console note, not a fault: stdout, so that stderr carries only what went wrong.
  std::cout << "MyAppPrepare build" << std::endl;
  // The chain may end before or after the view is built. Once it has ended, a connection made now
  // would wait for a signal already sent, so run() starts directly.
  if (AppConfig::instance().initFinished()) {
    router::detach(run());
    return;
  }
  // Single-shot, so a later init() in the same process does not run this view's start again; with
  // `this` as context the connection also goes when the object does.
  connect(
      &AppConfig::instance(), &AppConfig::initDone, this, [this] { router::detach(run()); },
      Qt::SingleShotConnection);
}

// An empty map when the route has no controller, so its page is pushed without a `logic` property.
QVariantMap pageProperties(router::Router& router, int routeId) {
  router::Controller* logic = router.pageLogic(routeId);
  if (!logic) return {};
  QQmlEngine::setObjectOwnership(logic, QQmlEngine::CppOwnership);  // the route owns it
  return {{QStringLiteral("logic"), QVariant::fromValue(static_cast<QObject*>(logic))}};
}

QVariantMap AppPrepare::pageProperties(int routeId) const {
  return prepare::pageProperties(*router_, routeId);
}

QCoro::Task<void> AppPrepare::run() {
  auto preparing = router::owned(this, beforeInit());
  const bool done = co_await std::move(preparing);
  // A false answer leaves ready_ false and pushes no route.
  if (!done) co_return;
  log("show main view");
  // Set before the signal, so that a slot reading the property gets the new value. Directly
  // connected slots run inside the emit, ahead of the first push.
  ready_ = true;
  emit readyChanged();
  router_->toNamed(router::AppPages::kInitial);
  router_->find<page::MainRouteLogic>();
  // After the main page started its member refresh, which this joins.
  router::detach(page::LoginUtils::restoreSession());
}

// There is no co_await in the body: the steps run in one go, without returning to the event loop
// between them.
QCoro::Task<bool> AppPrepare::beforeInit() {
  log("初始化开始----" + localTimeText());
  platform::PlatformNativeUtils::uiChannelOnReady();
  config::LocalStorage::init(preferences());
  global::GlobalState::instance().init();
  const std::string locale = global::AppServices::instance().currentLocale();
  // Changes without a signal of its own; the locale property shares readyChanged, which run()
  // emits later.
  locale_ = QString::fromStdString(locale);
  log("当前语言是--" + locale);
  log("beforeInit end");
  co_return true;
}

// The tests call this again for each start in one process, so whatever is added here has to bear
// repetition.
void registerRuntimeTypes() {
  components::installScreenKitServices();
  // The back-end client asks for the blocked-country notice by name.
  components::NotAvailableUseView::install();
  components::registerComponentsPages();
  page::registerMainPages();
  page::registerLocationPages();
  page::registerLoginPages();
  page::registerAccountPages();
  page::registerDevicesPages();
  page::registerSupportPages();
  page::registerAboutPages();
  page::registerLogViewerPages();
  qmlRegisterType<AppPrepare>("AppCore.Runtime", 1, 0, "AppPrepare");
  qmlRegisterUncreatableType<router::Router>("AppCore.Runtime", 1, 0, "Router",
                                             "the root view makes the router");
  // The callback runs when an engine first uses AppRouter and the engine keeps the result, so an
  // AppPrepare must have published its router by then.
  qmlRegisterSingletonType<router::Router>(
      "AppCore.Runtime", 1, 0, "AppRouter", [](QQmlEngine*, QJSEngine*) -> QObject* {
        QObject* router = router::Router::current();
        // An object returned from a singleton callback otherwise belongs to the engine, which
        // would delete it along with itself.
        if (router) QQmlEngine::setObjectOwnership(router, QQmlEngine::CppOwnership);
        return router;
      });
  qmlRegisterSingletonInstance("AppCore.Runtime", 1, 0, "AppGlobalState",
                               &global::GlobalState::instance());
}

void startUp(Environment environment, std::shared_ptr<WindowManager> window) {
  registerRuntimeTypes();
  // Reads the scheme before the next line moves the environment away.
  page::LoginUtils::setCallbackUrlScheme(QString::fromStdString(environment.callbackScheme));
  router::detach(AppConfig::instance().init(std::move(environment), std::move(window)));
}

}  // namespace appcore::prepare
