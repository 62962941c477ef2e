/*
 * Drives the components kit through real QML scenes and checks the outcome by item properties,
 * overlay entries and saved pictures. For each test the fixture makes a settings store and an
 * engine, load() opens a scene in a window, and teardown removes window and engine while Qt
 * warnings are still being collected. Tests send clicks and keys, let the event loop settle, and
 * only then read the result. Time-dependent parts run on the fake clock, which a test moves by
 * hand. Several tests replace process-wide hooks and must put them back before they end.
 */
#include <QtQml/qqmlextensionplugin.h>

#include <AppleExtension/user_defaults.hpp>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QtPlugin>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>

#include "components/utils/utils.hpp"
#include "components/views/not_available_use_view.hpp"
#include "components_pages.hpp"
#include "config/local_storage.hpp"
#include "global/app_services.hpp"
#include "kit_fixture.hpp"
#include "network/screen_services.hpp"
#include "platform/system_utils.hpp"
#include "qt_test_env.hpp"
#include "router/app_pages.hpp"
#include "router/router.hpp"
#include "screen_kit.hpp"

// A statically linked QML plugin has to be referenced by name, or the linker may drop it and the
// scenes' import of the module fails.
Q_IMPORT_QML_PLUGIN(AppCore_ComponentsPlugin)

namespace appcore::components {
namespace {

// Runs during static initialisation, so the environment is known before the first test starts;
// GoogleTest owns the object and deletes it.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// One engine and at most one window for each test; loading a second scene replaces the first
// window.
class QmlKitTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // The graphics API has to be chosen before the first QQuickWindow is made. The static
    // initialiser does it in the first set-up and is skipped in later ones.
    static const bool software = [] {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
      return true;
    }();
    (void)software;
    // LocalStorage gets a bare pointer: prefs_ keeps the ownership and has to stay alive while
    // settings are read or written.
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(dir_ / "preferences.json");
    config::LocalStorage::init(prefs_.get());
    // Started before the engine is made, so warnings from imports and from loading a scene count
    // too.
    warnings_.start();
    engine_ = std::make_unique<QQmlEngine>();
    installScreenKit(*engine_);
  }
  void TearDown() override {
    // The window's items depend on the engine, so the window goes first. Collection stops after
    // both are gone, which makes a warning raised during their destruction count as well.
    window_.reset();
    engine_.reset();
    warnings_.stop();
    warnings_.expectNone();
    KitTest::TearDown();
  }

  // Opens a scene of the test folder. A scene that does not compile or cannot be created records
  // the QML errors as a failure and gives null, so callers assert on the result before they go on.
  QQuickWindow* load(const char* file, const QVariantMap& properties = {}) {
    QQmlComponent component(engine_.get(),
                            QUrl::fromLocalFile(QStringLiteral(APPCORE_QML_TEST_DIR "/") + file));
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    // The properties are set before creation completes, so bindings such as those on `logic` find
    // their value at their first evaluation.
    QObject* object = component.createWithInitialProperties(properties);
    if (!object) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    // The scene's root has to be a window; the fixture owns it from here on.
    window_.reset(qobject_cast<QQuickWindow*>(object));
    window_->requestActivate();
    settle();
    return window_.get();
  }
  // Turns the failure of a coroutine into a test failure that carries its error text.
  void run(QCoro::Task<void> task) {
    const auto result = appcore::testing::attempt(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error();
  }
  void settle() {
    // Handling one event can post others, hence several rounds. Each round is limited to about 10
    // ms and ends early when nothing is pending, so this does not wait for timers that are not yet
    // due.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Searches the current window by object name. The type argument serves objects that are no
  // items, such as the toast's popup. A miss records a failure and returns null but does not end
  // the test.
  template <class T = QQuickItem>
  T* find(const char* name) {
    auto* item = window_->findChild<T*>(QString::fromLatin1(name));
    if (!item) ADD_FAILURE() << "no item " << name;
    return item;
  }
  void click(QQuickItem* item) {
    // The centre is mapped to scene coordinates, because the mouse event is sent to the window and
    // not to the item.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, centre.toPoint());
    settle();
  }
  // A picture for review under build/screens.
  void shoot(const std::string& name) {
    settle();
    std::filesystem::create_directories(APPCORE_SCREENS_DIR);
    const QImage image = window_->grabWindow();
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(
        image.save(QString::fromStdString(std::string(APPCORE_SCREENS_DIR "/") + name + ".png")));
  }
  void setLocale(const char* locale) {
    // Goes through the store like a change at run time; settling lets the text bindings catch up
    // before the next check.
    i18n::TranslationStore::instance().updateLocale(i18n::Locale::parse(locale));
    settle();
  }

  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  appcore::testing::QtWarnings warnings_;
};

TEST_F(QmlKitTest, InputClearButtonAndEye) {
  ASSERT_TRUE(load("Gallery.qml"));
  auto* email = find("emailInput");
  auto* field = email->findChild<QQuickItem*>("inputField");
  auto* clear = email->findChild<QQuickItem*>("clearButton");
  ASSERT_TRUE(field && clear);
  EXPECT_FALSE(clear->isVisible());  // empty: no clear button

  // Key events go to the item with active focus, so without this the letter would not reach the
  // field.
  field->forceActiveFocus();
  QTest::keyClick(window_.get(), Qt::Key_A);
  settle();
  EXPECT_EQ(window_->property("edited").toString(), "a");  // the user's edit reaches on-change
  EXPECT_TRUE(clear->isVisible());
  click(clear);
  EXPECT_EQ(field->property("text").toString(), "");
  EXPECT_FALSE(clear->isVisible());
  EXPECT_EQ(window_->property("edited").toString(), "a");  // clearing is no edit

  auto* password = find("passwordInput");
  auto* secret = password->findChild<QQuickItem*>("inputField");
  auto* eyePicture = password->findChild<QQuickItem*>("eyePicture");
  // Seven bullets, one for each character of "secret1", which the eye button then reveals.
  EXPECT_EQ(secret->property("displayText").toString(), QString(7, QChar(0x2022)));
  // The picture follows the state: the crossed-out eye while the text is hidden, the open one
  // after the click.
  EXPECT_TRUE(eyePicture->property("source").toString().contains("eye_off_line"));
  click(password->findChild<QQuickItem*>("eyeButton"));
  EXPECT_EQ(secret->property("displayText").toString(), "secret1");
  EXPECT_TRUE(eyePicture->property("source").toString().contains("common_icon_eye_line"));

  auto* code = find("codeInput")->findChild<QQuickItem*>("inputField");
  // The hints are a set of flags, so the one of interest is picked out with a mask.
  EXPECT_TRUE(code->property("inputMethodHints").toInt() & Qt::ImhDigitsOnly);
}

// No fake time passes between the first two clicks, so the guard drops the second and `taps` stays
// at 1. After 1000 ms the next click runs and makes it 2, and the disabled button leaves it at 2.
TEST_F(QmlKitTest, ButtonsOnTheFakeClock) {
  ASSERT_TRUE(load("Gallery.qml"));
  auto* button = find("enabledButton");
  click(button);
  click(button);  // a double click runs once
  EXPECT_EQ(window_->property("taps").toInt(), 1);
  clock_->advance(std::chrono::milliseconds(1000));
  click(button);
  EXPECT_EQ(window_->property("taps").toInt(), 2);
  click(find("disabledButton"));
  EXPECT_EQ(window_->property("taps").toInt(), 2);
}

TEST_F(QmlKitTest, LongTitleShrinksToEightAndIsCut) {
  ASSERT_TRUE(load("Gallery.qml"));
  auto* title = find("appBarTitle");
  // `font` keeps the size that was asked for, 16, while `fontInfo` reports the size the text was
  // fitted to.
  EXPECT_EQ(title->property("font").value<QFont>().pixelSize(), 16);
  EXPECT_LE(title->property("fontInfo").toMap().value("pixelSize").toInt(), 8);
  // Either way of cutting is accepted: an elided text reports `truncated`, a clipped one has
  // `clip` set.
  EXPECT_TRUE(title->property("truncated").toBool() || title->property("clip").toBool());
  EXPECT_EQ(find("galleryLogo")->implicitWidth(), 28);  // drawn at the size asked for
  EXPECT_EQ(find("galleryArrow")->implicitWidth(), 24);
  // Mirroring is asked for in the picture's source address, so the switch to Arabic must change
  // that address without a reload of the scene.
  EXPECT_FALSE(find("galleryArrow")->property("source").toString().contains("mirror=1"));
  shoot("gallery-en");
  setLocale("ar_SA");
  EXPECT_TRUE(find("galleryArrow")->property("source").toString().contains("mirror=1"));
  shoot("gallery-ar");
}

TEST_F(QmlKitTest, DialogsAndToastDrawn) {
  ASSERT_TRUE(load("Gallery.qml"));
  DialogUtils::showRemoveConfirmDialog({{"MacBook Pro"}, {"ThinkPad X1"}, {"Pixel 8"}},
                                       []() -> QCoro::Task<void> { co_return; });
  shoot("dialog-remove-confirm");
  auto* cancel = window_->findChild<QQuickItem*>("confirmLeft");
  ASSERT_TRUE(cancel);
  click(cancel);
  EXPECT_TRUE(overlay_.entries().empty());

  // The information dialog opens above the loading, and its button has to clear both.
  auto loading = DialogUtils::showLoading();
  DialogUtils::showInfoDialog("The device has been removed from the account.",
                              QStringLiteral("Warn"));
  shoot("dialog-info-over-loading");
  click(find("infoButton"));
  EXPECT_TRUE(overlay_.entries().empty());
  EXPECT_FALSE(overlay_.loadingVisible());

  DialogUtils::showInfoDialog("The device has been removed from the account.",
                              QStringLiteral("Warn"), QStringLiteral("settingFeedbackIcon"));
  EXPECT_TRUE(find("infoTitle")->isVisible());
  shoot("dialog-info");
  overlay_.maskTapped();  // the mask does not close it
  settle();
  EXPECT_EQ(overlay_.entries().size(), 1u);
  click(find("infoButton"));

  DialogUtils::showConfirmDialog([]() -> QCoro::Task<void> { co_return; },
                                 []() -> QCoro::Task<void> { co_return; },
                                 QStringLiteral("Do you want to close this ticket?"));
  QTest::keyClick(window_.get(), Qt::Key_Escape);  // the back request
  settle();
  EXPECT_TRUE(overlay_.entries().empty());

  bool closed = false;
  utils::setAppCloser([&closed] { closed = true; });
  NotAvailableUseView::show();
  DialogUtils::showInfoDialog("Network error");
  click(find("infoButton"));  // three untagged dismissals pass the notice by
  shoot("dialog-not-available");
  // Neither the mask nor Escape may end the notice: its entry has to be there still when the
  // button is clicked.
  overlay_.maskTapped();
  QTest::keyClick(window_.get(), Qt::Key_Escape);
  settle();
  ASSERT_EQ(overlay_.entries().size(), 1u);
  click(find("noticeConfirm"));
  EXPECT_TRUE(closed);
  utils::setAppCloser({});
  // Dismissed by its tag, because a dismissal without a tag would leave the notice in place.
  run(DialogUtils::dismissDialog(std::string(DialogUtils::kNotAvailableTag)));

  ToastUtils::show("first");
  ToastUtils::show(QString::fromStdString(i18n::tr("copied")));
  shoot("toast");
  // The toast's time runs on the fake clock, so it ends without a real wait.
  clock_->advance(std::chrono::milliseconds(2000));
  settle();
  EXPECT_FALSE(find<QObject>("toastPopup")->property("visible").toBool());
}

TEST_F(QmlKitTest, LanguagesPageInFourLanguages) {
  // Fixes the system's language, so the scene starts in English on whatever machine the test runs.
  i18n::Languages::setSystemLocaleSource([] { return i18n::Locale{"en", "", "GB"}; });
  i18n::LanguagesLogic logic;
  // No router is involved here, so the test itself starts the controller.
  logic.onInit();
  ASSERT_TRUE(load("LanguagesScene.qml", {{"logic", QVariant::fromValue(&logic)}}));
  auto* title = find("appBarTitle");
  EXPECT_EQ(title->property("text").toString(), "Language");
  shoot("languages-en");

  // Row position in the list, name for pictures and messages, and the expected title: row 4 is
  // Japanese, 2 Traditional Chinese and 6 Arabic.
  const std::tuple<int, const char*, const char*> rows[] = {
      {4, "ja", "言語"}, {2, "zh_TW", "語言"}, {6, "ar", "اللغة"}};
  // The title item stays the same throughout, so each new text shows that the binding was
  // evaluated again in the open page.
  for (const auto& [row, name, text] : rows) {
    logic.tapRow(row);
    settle();
    EXPECT_EQ(title->property("text").toString(), QString::fromUtf8(text)) << name;
    shoot(std::string("languages-") + name);
  }
  i18n::Languages::setSystemLocaleSource({});
}

}  // namespace
}  // namespace appcore::components

namespace appcore::components {
namespace {

TEST_F(QmlKitTest, LanguagesRouteMakesItsControllerAndTheServicesChooseTheLocale) {
  // Stored before the services are installed and the controller is made, since both take the
  // language from here.
  config::LocalStorage::setString("language", "ko_KR");
  installScreenKitServices();
  registerComponentsPages();
  // The router is handed the routes when it is built, so the binding above has to come first.
  router::Router router(router::AppPages::routes());
  // `router` is a local object reached through a global pointer, which the end of the test clears
  // again.
  router::Router::setCurrent(&router);
  const int route = router.toNamed(QStringLiteral("/languages"));
  // The cast fails unless the route made a controller of exactly the bound kind.
  auto* logic = qobject_cast<i18n::LanguagesLogic*>(router.pageLogic(route));
  ASSERT_TRUE(logic);
  EXPECT_EQ(logic->markedRow(), 9);  // Korean, the stored choice

  // Emptied on purpose: the next call must return the stored choice and also fill the store with
  // it.
  i18n::TranslationStore::instance().updateLocale(std::nullopt);
  EXPECT_EQ(global::AppServices::instance().currentLocale(), "ko_KR");
  EXPECT_EQ(i18n::tr("language"), "언어");  // the start-up's locale is the store's first
  // Title key first, then text key; the Korean word for "warn" in the title shows that the order
  // was kept and the key translated.
  global::AppServices::instance().showInfoDialog("warn", "offline");
  ASSERT_EQ(overlay_.entries().size(), 1u);
  EXPECT_EQ(overlay_.entries()[0].request.view["title"].toString().toStdString(), "경고");
  run(DialogUtils::dismissDialog());

  // The back-end client's calls: texts, the locale of each request, toasts and the notice.
  EXPECT_EQ(network::tr("cancel"), "취소");
  EXPECT_EQ(network::ScreenServices::current().currentLocale(), "ko_KR");
  network::ScreenServices::current().showToast("refused");
  EXPECT_EQ(overlay_.toastText(), "refused");
  network::ScreenServices::current().showDialog({"NotAvailableUseView", false, false});
  ASSERT_EQ(overlay_.entries().size(), 1u);
  EXPECT_EQ(overlay_.entries()[0].request.tag, std::string(DialogUtils::kNotAvailableTag));
  run(DialogUtils::dismissDialog());  // an untagged dismissal passes the notice by
  EXPECT_EQ(overlay_.entries().size(), 1u);

  // These hooks serve the whole process; left in place, they would reach into later tests, and the
  // router pointer would outlive its object.
  router::Router::setCurrent(nullptr);
  global::AppServices::reset();
  network::ScreenServices::reset();
}

}  // namespace
}  // namespace appcore::components

namespace appcore::components {
namespace {

// A QQuickWidget draws its scene through a window of its own, so one key press can pass more than
// one receiver on its way.
TEST_F(QmlKitTest, EscapeReachesTheOverlayInsideAQuickWidget) {
  QQuickWidget widget(engine_.get(), nullptr);
  widget.setSource(QUrl::fromLocalFile(QStringLiteral(APPCORE_QML_TEST_DIR "/WidgetScene.qml")));
  ASSERT_EQ(widget.status(), QQuickWidget::Ready);
  widget.show();
  widget.activateWindow();
  settle();
  // Two dialogs, because with one alone a press that was counted twice would look the same as a
  // press counted once.
  DialogUtils::showInfoDialog("Back closes me");
  DialogUtils::showInfoDialog("and then me");
  settle();
  QTest::keyClick(&widget, Qt::Key_Escape);
  settle();
  EXPECT_EQ(overlay_.entries().size(), 1u);  // one press, one back request
  QTest::keyClick(&widget, Qt::Key_Escape);
  settle();
  EXPECT_TRUE(overlay_.entries().empty());
}

// The chooser's answer as the pages get it: pictures as file URLs, at most the room left; a file
// that is no picture is left out and said in a toast; a cancelled chooser says nothing.
TEST_F(QmlKitTest, PickImagesKeepsPicturesWithinTheRoomAndToastsTheRest) {
  const auto folder = dir_ / "pictures";
  std::filesystem::create_directories(folder);
  const QString picture = QString::fromStdString((folder / "shot.png").string());
  QImage(8, 8, QImage::Format_RGB32).save(picture);
  // The name ends in .png but the content is text, so the refusal has to come from reading the
  // file and not from its name.
  const QString text = QString::fromStdString((folder / "notes.png").string());
  { std::ofstream(text.toStdString()) << "no picture"; }
  QStringList answer;
  int asked = 0;
  QString caption;
  // Answers in place of the system's dialog and counts its openings. It captures locals by
  // reference, so the last line takes it out again.
  platform::MacClient::setFileChooser([&](const QString& shown, const QStringList&) {
    ++asked;
    caption = shown;
    return answer;
  });
  Kit kit;
  // The same picture twice around the text file: duplicates are kept, and one bad file does not
  // end the loop.
  answer = {picture, text, picture};
  EXPECT_EQ(kit.pickImages(4), (QStringList{QUrl::fromLocalFile(picture).toString(),
                                            QUrl::fromLocalFile(picture).toString()}));
  EXPECT_EQ(caption, "Attach screenshots");
  EXPECT_EQ(overlay_.toastText(), "The picture could not be attached");
  // The room is used up by the first picture.
  EXPECT_EQ(kit.pickImages(1), QStringList{QUrl::fromLocalFile(picture).toString()});
  EXPECT_EQ(kit.pickImages(0), QStringList{});
  // Opened for the rooms 4 and 1, but not for 0.
  EXPECT_EQ(asked, 2) << "no room, no chooser";
  answer = {};
  // The toast of the first call has to run out, or it would be mistaken for one from the cancelled
  // chooser.
  clock_->advance(DialogOverlay::kToastTime);
  EXPECT_EQ(kit.pickImages(4), QStringList{});
  EXPECT_FALSE(overlay_.toastVisible());
  platform::MacClient::setFileChooser(nullptr);
}

}  // namespace
}  // namespace appcore::components
