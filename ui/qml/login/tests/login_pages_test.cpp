#include <QtQml/qqmlextensionplugin.h>

#include <AppleExtension/user_defaults.hpp>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <filesystem>

#include "config/local_storage.hpp"
#include "config/user_utils.hpp"
#include "kit_fixture.hpp"
#include "page/prepare/my_app_prepare.hpp"
#include "qt_test_env.hpp"
#include "router/app_pages.hpp"
#include "router/router.hpp"
#include "screen_kit.hpp"

Q_IMPORT_QML_PLUGIN(AppCore_ComponentsPlugin)

namespace appcore::page {
namespace {

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// Each page pushed on a router of the route table, shown in a window of its own.
class LoginPagesTest : public components::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    static const bool once = [] {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
      prepare::registerRuntimeTypes();
      return true;
    }();
    (void)once;
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(dir_ / "preferences.json");
    config::LocalStorage::init(prefs_.get());
    entities::UserInfoResponseData record;
    record.token = "T";
    record.pwdIsNull = false;
    config::UserUtils::userModule() = config::UserUtils::Record(record);
    router_ = std::make_unique<router::Router>(router::AppPages::routes());
    router::Router::setCurrent(router_.get());
    warnings_.start();
    engine_ = std::make_unique<QQmlEngine>();
    components::installScreenKit(*engine_);
  }
  void TearDown() override {
    window_.reset();
    engine_.reset();
    warnings_.stop();
    router::Router::setCurrent(nullptr);
    router_.reset();
    config::UserUtils::userModule() = config::UserUtils::Record{};
    warnings_.expectNone();
    KitTest::TearDown();
  }

  QQuickItem* show(const QString& route, const QVariant& arguments = {}) {
    window_.reset();
    const int id = router_->toNamed(route, arguments);
    QUrl page;
    for (const auto& entry : router::AppPages::routes()) {
      if (entry.name == route) page = entry.page;
    }
    EXPECT_TRUE(page.toString().startsWith(router::AppPages::kModules)) << route.toStdString();
    QQmlComponent component(engine_.get(), page);
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    auto* item = qobject_cast<QQuickItem*>(
        component.createWithInitialProperties(prepare::pageProperties(*router_, id)));
    if (!item) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    window_ = std::make_unique<QQuickWindow>();
    window_->resize(400, 720);
    item->setParentItem(window_->contentItem());
    item->setSize(QSizeF(400, 720));
    window_->show();
    // The device-limit page fills from its arguments alone; the others would call the back end.
    if (route == "/loginLimited") router_->pageReady(id);
    settle();
    return item;
  }
  void settle() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  void shoot(const std::string& name) {
    settle();
    std::filesystem::create_directories(APPCORE_SCREENS_DIR);
    const QImage image = window_->grabWindow();
    ASSERT_FALSE(image.isNull());
    image.save(QString::fromStdString(std::string(APPCORE_SCREENS_DIR "/") + name + ".png"));
  }

  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
  std::unique_ptr<router::Router> router_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  appcore::testing::QtWarnings warnings_;
};

TEST_F(LoginPagesTest, EveryPageLoadsInThreeLocales) {
  const QVariantMap limit{
      {"deviceList",
       QVariantList{QVariantMap{{"deviceID", 7}, {"name", "Laptop"}, {"loginDate", 0}}}},
      {"token", "B"},
      {"type", "google"}};
  const std::vector<std::pair<QString, QVariant>> routes = {
      {"/signIn", {}},         {"/signUp", {}},      {"/forgetPassword", {}},
      {"/account", {}},        {"/devices", {}},     {"/loginLimited", limit},
      {"/changePassword", {}}, {"/setPassword", {}}, {"/deleteAccount", {}}};
  for (const char* locale : {"en_US", "zh_Hans_CN", "ar_EG"}) {
    i18n::TranslationStore::instance().updateLocale(i18n::Locale::parse(locale));
    for (const auto& [route, arguments] : routes) {
      SCOPED_TRACE(route.toStdString() + " " + locale);
      auto* page = show(route, arguments);
      ASSERT_TRUE(page);
      shoot(route.mid(1).toStdString() + "-" + locale);
      router_->popUntil("/main");
    }
  }
}

TEST_F(LoginPagesTest, AccountShowsOnePasswordRow) {
  auto* page = show("/account");
  ASSERT_TRUE(page);
  auto* change = page->findChild<QQuickItem*>("changePasswordRow");
  // Row visibility follows the record's mark read when the page opened.
  auto* set = page->findChild<QQuickItem*>("setPasswordRow");
  ASSERT_TRUE(change && set);
  EXPECT_TRUE(change->isVisible());
  EXPECT_FALSE(set->isVisible());
}

}  // namespace
}  // namespace appcore::page
