#include "page/main/main_page.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>
#include <string>
#include <vector>

#include "platform/platform_native_utils.hpp"
#include "qt_test_env.hpp"

namespace appcore::page {
namespace {

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// A window that records what the page asks of it; a close request comes back as the event.
class FakeWindow : public WindowServices {
 public:
  void setPreventClose(bool prevent) override { preventClose = prevent; }
  void close() override {
    ++closeRequests;
    if (preventClose) emit windowClose();
  }
  bool preventClose = false;
  int closeRequests = 0;
};

struct Recorder {
  bool signedIn = false;
  std::vector<std::string> lines;
  std::vector<std::string> events;
  int memberRefreshes = 0;
  int unreadQueries = 0;

  MainServices services() {
    MainServices s;
    s.isSignIn = [this] { return signedIn; };
    s.isSignOut = [this] { return !signedIn; };
    s.writeOperationLog = [this](std::string_view text) { lines.emplace_back(text); };
    s.refreshMemberInfo = [this] { ++memberRefreshes; };
    s.queryUnread = [this] { ++unreadQueries; };
    s.sendEvent = [this](std::string name) { events.push_back(std::move(name)); };
    return s;
  }
  long count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
};

struct PageFixture {
  Recorder recorder;
  FakeWindow window;
  std::unique_ptr<MainPageController> page;

  explicit PageFixture(bool signedIn) {
    recorder.signedIn = signedIn;
    page = std::make_unique<MainPageController>(recorder.services(), &window);
    page->initState();
  }
};

// A key event as the application hands it to a window.
bool sendKey(QWindow& target, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers) {
  QKeyEvent event(type, key, modifiers, key == Qt::Key_W ? QStringLiteral("w") : QString());
  return QCoreApplication::sendEvent(&target, &event) && event.isAccepted();
}

class KeyCounter : public QWindow {
 public:
  int keys = 0;

 protected:
  void keyPressEvent(QKeyEvent*) override { ++keys; }
  void keyReleaseEvent(QKeyEvent*) override { ++keys; }
};

TEST(MainPageTest, StartSendsTheLaunchEventAndRefreshesTheMemberOnlyWhenSignedIn) {
  for (bool signedIn : {false, true}) {
    SCOPED_TRACE(signedIn ? "signed in" : "signed out");
    PageFixture fixture(signedIn);
    EXPECT_EQ(fixture.recorder.events, std::vector<std::string>{"app_launch"});
    EXPECT_EQ(fixture.recorder.memberRefreshes, signedIn ? 1 : 0);
    EXPECT_EQ(fixture.recorder.count("refreshMemberInfo"), signedIn ? 1 : 0);
    EXPECT_TRUE(fixture.window.preventClose);
    EXPECT_EQ(fixture.page->currentIndex(), 0);
  }
}

TEST(MainPageTest, EachSwitchToSettingsWhileSignedInAsksForUnreadReplies) {
  for (bool signedIn : {false, true}) {
    SCOPED_TRACE(signedIn ? "signed in" : "signed out");
    PageFixture fixture(signedIn);
    for (int index : {1, 0, 1, 1, 0, 5, -1}) fixture.page->setCurrentIndex(index);
    EXPECT_EQ(fixture.recorder.unreadQueries, signedIn ? 2 : 0);
    EXPECT_EQ(fixture.page->currentIndex(), 0);
  }
}

TEST(MainPageTest, CtrlWPressAndReleaseAskTwiceToCloseAndWAloneGoesToTheContent) {
  PageFixture fixture(false);
  KeyCounter target;
  EXPECT_TRUE(sendKey(target, QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier));
  EXPECT_TRUE(sendKey(target, QEvent::KeyRelease, Qt::Key_W, Qt::ControlModifier));
  EXPECT_EQ(fixture.window.closeRequests, 2);
  EXPECT_EQ(fixture.recorder.count("onWindowClose"), 2);
  EXPECT_EQ(target.keys, 0);

  sendKey(target, QEvent::KeyPress, Qt::Key_W, Qt::NoModifier);
  sendKey(target, QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(target.keys, 2);
  EXPECT_EQ(fixture.window.closeRequests, 2);

  // Once the page is gone, Ctrl+W is the content's again.
  fixture.page.reset();
  sendKey(target, QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(target.keys, 3);
  EXPECT_EQ(fixture.window.closeRequests, 2);
}

TEST(MainPageTest, WindowLifeCycleAndUrlEventsEachWriteTheirLine) {
  PageFixture fixture(false);
  emit fixture.window.windowMinimize();
  emit fixture.window.windowRestore();
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  emit app->applicationStateChanged(Qt::ApplicationInactive);
  emit app->applicationStateChanged(Qt::ApplicationActive);
  emit app->applicationStateChanged(Qt::ApplicationSuspended);
  emit fixture.window.urlReceived("zyvraofficial://open");
  emit fixture.window.urlReceived("zyvraofficial://auth/callback?token=s3cr3tValue&type=web");
  const std::vector<std::string> expected = {
      "onWindowMinimize",
      "onWindowRestore",
      "didChangeAppLifecycleState----inactive",
      "didChangeAppLifecycleState----resumed",
      "didChangeAppLifecycleState----paused",
      "Url received: zyvraofficial://open)",
      "Url received: zyvraofficial://auth/callback?token=<11 chars>&type=<3 chars>)",
  };
  EXPECT_EQ(fixture.recorder.lines, expected);
}

TEST(MainPageTest, ThePageRefusesToBePopped) {
  platform::PlatformNativeUtils::init(std::make_shared<platform::MacOsNativeUtils>());
  PageFixture fixture(false);
  EXPECT_FALSE(fixture.page->onPopRequest());
}

}  // namespace
}  // namespace appcore::page
