#pragma once

// Pages pushed on a router of the route table, each made as the root view makes it (its
// controller handed over) and shown in a window of its own. The including test defines
// APPCORE_SCREENS_DIR for the pictures.

#include <AppleExtension/user_defaults.hpp>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <filesystem>
#include <vector>

#include "config/local_storage.hpp"
#include "config/user_utils.hpp"
#include "internationalization/translation_store.hpp"
#include "kit_fixture.hpp"
#include "page/prepare/my_app_prepare.hpp"
#include "qt_test_env.hpp"
#include "router/app_pages.hpp"
#include "router/router.hpp"
#include "screen_kit.hpp"

namespace appcore::page {

// Each page pushed on a router of the route table, shown in a window of its own.
class RoutePagesTest : public components::KitTest {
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

  // `ready`: the page's first frame is reported, as the root view does; a page whose start
  // would call the back end is shown without it.
  QQuickItem* show(const QString& route, const QVariant& arguments = {}, bool ready = false) {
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
    if (ready) router_->pageReady(id);
    settle();
    return item;
  }
  struct Shown {
    Shown(const char* name, QVariant with = {}, bool firstFrame = false)
        : route(QString::fromLatin1(name)), arguments(std::move(with)), ready(firstFrame) {}
    QString route;
    QVariant arguments;
    bool ready;
  };
  // Each route opens in English, Chinese and Arabic, with a picture of each.
  void showEachInThreeLocales(const std::vector<Shown>& routes) {
    for (const char* locale : {"en_US", "zh_Hans_CN", "ar_EG"}) {
      i18n::TranslationStore::instance().updateLocale(i18n::Locale::parse(locale));
      for (const auto& [route, arguments, ready] : routes) {
        SCOPED_TRACE(route.toStdString() + " " + locale);
        ASSERT_TRUE(show(route, arguments, ready));
        shoot(route.mid(1).toStdString() + "-" + locale);
        router_->popUntil("/main");
      }
    }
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

}  // namespace appcore::page
