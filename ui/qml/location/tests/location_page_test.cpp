// The location page drawn offscreen over its logic: sections, marks, the tip and the button.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include <AppleExtension/user_defaults.hpp>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtPlugin>
#include <filesystem>

#include "config/connect_utils.hpp"
#include "config/local_storage.hpp"
#include "global/logger_manager.hpp"
#include "internationalization/translation_store.hpp"
#include "location_pages.hpp"
#include "page/location/location_list_logic.hpp"
#include "qt_test_env.hpp"
#include "router/app_pages.hpp"
#include "screen_kit.hpp"

Q_IMPORT_QML_PLUGIN(AppCore_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(AppCore_LocationPlugin)

namespace appcore::page {
namespace {

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// Fills just the four fields these tests rely on; the rest of the Location keeps its defaults.
Location place(const char* code, const char* country, const char* city, const char* cc) {
  Location location;
  location.qNodeCode = code;
  location.country = country;
  location.city = city;
  location.countryCode = cc;
  return location;
}

// The back end's answers, in memory.
class StaticLocationApi : public LocationApi {
 public:
  // Three countries with one location each. Co_return without a co_await means that the answer
  // needs no network and no waiting.
  QCoro::Task<std::vector<Location>> getDropOffPointList() override {
    co_return std::vector<Location>{place("JP-TYO", "Japan", "Tokyo", "JP"),
                                    place("SG-SIN", "Singapore", "Singapore", "SG"),
                                    place("DE-FRA", "Germany", "", "DE")};
  }
  QCoro::Task<std::optional<std::vector<entities::FavoriteLocationsResponseData>>>
  getFavoriteLocationList() override {
    entities::FavoriteLocationsResponseData favorite;
    // The code equals that of a listed location, so the favourite can be matched to the Singapore
    // entry.
    favorite.qnodeCode = "SG-SIN";
    co_return std::vector<entities::FavoriteLocationsResponseData>{favorite};
  }
  QCoro::Task<network::NetResponse> addFavoriteLocation(std::string, std::string,
                                                        std::string) override {
    // A default response is enough, as the tests here neither add nor delete a favourite.
    co_return network::NetResponse{};
  }
  QCoro::Task<network::NetResponse> deleteFavorite(std::string) override {
    co_return network::NetResponse{};
  }
};

// Runs the real page logic over the in-memory API and draws it in a window. SetUp fills the logic
// with the lists; a test then calls load to create the scene, and TearDown takes everything down
// in reverse dependency order.
class LocationPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the first window is created. The software renderer needs no GPU and still
    // supports grabWindow.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    dir_ = appcore::testing::QtEnvironment::root() / "location-page";
    // The folder must exist before the logger and the preferences file are placed in it.
    std::filesystem::create_directories(dir_);
    global::LoggerManager::instance().initWithConfigDir(dir_.string());
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(dir_ / "preferences.json");
    config::LocalStorage::init(prefs_.get());
    i18n::TranslationStore::instance().install(i18n::Locale{"en", "", "US"});
    engine_ = std::make_unique<QQmlEngine>();
    components::installScreenKit(*engine_);
    logic_ = std::make_unique<LocationListLogic>(&api_);
    // The lists are fetched before any scene exists, so the page's first frame already has its
    // rows. A failure here skips the test body.
    ASSERT_TRUE(appcore::testing::attempt(logic_->getLocationAndFavoriteList(false, true)));
  }
  void TearDown() override {
    // The window's items use both the engine and the logic, so the window goes first and the logic
    // last.
    window_.reset();
    engine_.reset();
    logic_.reset();
  }
  void load() {
    QQmlComponent component(
        engine_.get(),
        QUrl::fromLocalFile(QStringLiteral(APPCORE_QML_TEST_DIR "/LocationScene.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // Initial properties are set before the scene's bindings first run, so no binding sees a
    // missing logic.
    QObject* object = component.createWithInitialProperties(
        {{"logic", QVariant::fromValue(static_cast<QObject*>(logic_.get()))}});
    ASSERT_TRUE(object) << component.errorString().toStdString();
    // The fixture takes ownership of the window. A root object of another type leaves window_
    // null, and a failed ASSERT in load returns from load alone, so the test checks window_
    // itself.
    window_.reset(qobject_cast<QQuickWindow*>(object));
    settle();
  }
  static void settle() {
    // Up to 20 rounds of at most 10 ms each, about 0.2 s in total, so that work posted by one
    // round is handled in a later one.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  QQuickItem* find(const char* name) {
    // A missing item is recorded as a failure but still returned as null, so callers must check
    // before they use it.
    auto* item = window_->findChild<QQuickItem*>(QString::fromLatin1(name));
    if (!item) ADD_FAILURE() << "no item " << name;
    return item;
  }

  std::filesystem::path dir_;
  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
  std::unique_ptr<QQmlEngine> engine_;
  StaticLocationApi api_;
  std::unique_ptr<LocationListLogic> logic_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(LocationPageTest, DrawsTheSectionsAndShowsTheButtonForAnotherMark) {
  load();
  ASSERT_TRUE(window_);
  auto* tip = find("locationTip");
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->property("textFormat").toInt(), 4);  // Text.StyledText
  auto* button = find("applyButton");
  ASSERT_TRUE(button);
  // With no new mark there is nothing to apply, so the button stays hidden.
  EXPECT_FALSE(button->isVisible());

  logic_->tapRow(1, 0);  // Tokyo marked, nothing applied yet
  settle();
  EXPECT_TRUE(button->isVisible());
  // QImage::save does not create folders, so the target folder is made first.
  std::filesystem::create_directories(APPCORE_SCREENS_DIR);
  const QImage image = window_->grabWindow();
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(QStringLiteral(APPCORE_SCREENS_DIR "/location_list.png")));

  // A closed section draws no rows.
  logic_->toggleSection(1);
  settle();
  // Closing a single section is enough to make allExpanded false.
  EXPECT_FALSE(logic_->allExpanded());
}

TEST_F(LocationPageTest, TheRouteNamesAPageThatLoads) {
  registerLocationPages();
  QUrl page;
  for (const auto& route : router::AppPages::routes()) {
    // If no route matches, page stays an empty URL and the component below is not ready, so a
    // missing binding fails the test too.
    if (route.name == QLatin1String(LocationListLogic::kRoute)) page = route.page;
  }
  // This compiles the page and resolves its imports but creates no instance, so no controller is
  // needed.
  QQmlComponent component(engine_.get(), page);
  EXPECT_TRUE(component.isReady())
      << page.toString().toStdString() << " " << component.errorString().toStdString();
}

}  // namespace
}  // namespace appcore::page
