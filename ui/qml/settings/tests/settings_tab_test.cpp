// The settings tab in a window (see tabs_fixture.hpp).

#include <QtQml/qqmlextensionplugin.h>

#include <QClipboard>
#include <QGuiApplication>

#include "page/settings/settings_logic.hpp"
#include "tabs_fixture.hpp"

Q_IMPORT_QML_PLUGIN(AppCore_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(AppCore_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(AppCore_SettingsPlugin)

namespace appcore::page {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ScreensEnvironment);

class SettingsTabTest : public TabsTest {
 protected:
  void SetUp() override {
    TabsTest::SetUp();
    SettingsServices::shared() = recordingSettings();
  }
  void TearDown() override {
    TabsTest::TearDown();
    SettingsServices::shared() = SettingsServices::standard();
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
};

TEST_F(SettingsTabTest, MarkerAndAccountRow) {
  ASSERT_TRUE(load("SettingsScene.qml"));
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

}  // namespace
}  // namespace appcore::page
