/*
 * Triggers state changes, QML warnings and unhandled failures, then reads back by name the
 * analytics events and crash records they left. Events are settled before the state and QML
 * results are read, since the records may be written after the triggering call has returned. What
 * must leave no record is checked through the exact count.
 */
#include <QQmlComponent>
#include <QQmlEngine>

#include "calls_test_support.hpp"
#include "global/app_services.hpp"
#include "network/websocket/websocket_utils.hpp"
#include "router/detach.hpp"
#include "tools/analytics/firebase_utils.hpp"

namespace appcore::network {
namespace {

using appcore::testing::CallsTest;
using appcore::testing::readEvents;
using appcore::testing::run;
using tools::analytics::FirebaseUtils;

// The shared services are reset first, while the fake scheduler that the base tear-down removes is
// still in place.
class EventsTest : public CallsTest {
 protected:
  void TearDown() override {
    global::AppServices::reset();
    CallsTest::TearDown();
  }
};

TEST_F(EventsTest, EachChangeToConnectedSendsOneStartAccelerate) {
  installBackendServices();
  global::GlobalState state;  // one of its own: the shared one's sign-out must not run here
  state.init();
  // Of the three assignments of 2, the second repeats the current value and is no change. Entering
  // 2 from 1 happens twice, hence two events.
  for (const int code : {1, 2, 2, 0, 1, 2}) state.connectState = global::ConnectState{code};
  settleEvents();
  const auto events = readEvents("start_accelerate");
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> names;
  for (const auto& item : events[0]["parameters"].items()) names.push_back(item.key());
  EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "email", "deviceCode", "deviceOs", "mode",
                                             "success"}));
  EXPECT_EQ(events[0]["parameters"]["mode"], "smart");
  EXPECT_EQ(events[0]["parameters"]["success"], "true");
}

TEST_F(EventsTest, QmlWarningsAndEscapedFailuresAreCrashRecordsButNot304OrImages) {
  run(FirebaseUtils::init());
  run(FirebaseUtils::setUserId("u-9"));
  {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nItem { width: noSuchThing }\n", QUrl("qrc:/Broken.qml"));
    std::unique_ptr<QObject> item(component.create());
    QQmlComponent image(&engine);
    image.setData("import QtQuick\nImage { source: \"file:///nonexistent/x.png\" }\n",
                  QUrl("qrc:/Picture.qml"));
    std::unique_ptr<QObject> picture(image.create());
    settleEvents();
  }
  // Neither a scene graph warning nor a plain C++ warning may become a crash record.
  QMessageLogger("Scene.qml", 1, nullptr, "qt.scenegraph.general").warning("no GL context");
  QMessageLogger(nullptr, 0, nullptr).warning("a plain C++ warning");
  router::reportUnhandled("the answer's status 304 is no failure");
  router::reportUnhandled("getDeviceID: no handler");

  const auto crashes = readEvents("crash");
  std::vector<std::string> messages;
  for (const auto& crash : crashes) messages.push_back(crash["parameters"]["message"]);
  // Six triggers, two records: the missing QML name and the failed device call. The image, both
  // logged warnings and the text with 304 are left out.
  ASSERT_EQ(crashes.size(), 2u) << ::testing::PrintToString(messages);
  EXPECT_NE(messages[0].find("noSuchThing"), std::string::npos) << messages[0];
  EXPECT_EQ(crashes[0]["parameters"]["source"], "qt");
  EXPECT_EQ(messages[1], "getDeviceID: no handler");
  EXPECT_EQ(crashes[1]["parameters"]["source"], "detach");
  EXPECT_EQ(crashes[1]["parameters"]["userId"], "u-9");
}

}  // namespace
}  // namespace appcore::network
