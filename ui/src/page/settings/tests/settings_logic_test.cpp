#include "page/settings/settings_logic.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <string>
#include <vector>

#include "network_test_support.hpp"

namespace appcore::page {
namespace {

using appcore::testing::BackendTest;
using nlohmann::json;

void finish(QCoro::Task<void> task) {
  EXPECT_TRUE(appcore::testing::attempt(std::move(task)).has_value());
}

const std::string kMemberPath = "/kestrom/api/member/getInfo";
const std::string kUnreadPath = "/kestrom/api/workTicket/unread/query";

// The UI library's own services against the stand-in back end; the page and the web sign-in
// are recorded.
class SettingsLogicTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    backend().command(
        {{"op", "put_account"},
         {"account", {{"email", "ada@example.test"}, {"token", "tok-ada-1"}, {"unread", 2}}}});
    global::GlobalState::instance().hasUnreadTicket = false;
    // The member answer keeps the token, so that the unread query started beside it is not
    // refused for carrying the old one.
    backend().script(
        kMemberPath,
        json::array(
            {{{"status", 200},
              {"times", 100},
              {"body",
               {{"code", "0"}, {"msg", "ok"}, {"success", true}, {"data", json::object()}}}}}));
  }
  SettingsServices services() {
    SettingsServices made = SettingsServices::standard();
    made.toLogin = [this] { calls.emplace_back("toLogin"); };
    made.openPage = [this](QString route) -> QCoro::Task<QVariant> {
      calls.push_back("open " + route.toStdString());
      co_return QVariant();
    };
    return made;
  }
  void signOut() { global::GlobalState::instance().signState = global::SignState::signOut(); }
  // Lets the refresh started without waiting reach the back end: `count` requests of each.
  void waitForRecords(std::size_t count) {
    QElapsedTimer clock;
    clock.start();
    while ((backend().records(kUnreadPath).size() < count ||
            backend().records(kMemberPath).size() < count) &&
           clock.elapsed() < 5000) {
      settleEvents();
    }
    settleEvents();
  }
  // The marker once the answers were handled (5 s at most).
  bool markerBecomes(bool wanted) {
    QElapsedTimer clock;
    clock.start();
    while (global::GlobalState::instance().hasUnreadTicket.value() != wanted &&
           clock.elapsed() < 5000) {
      settleEvents();
    }
    return global::GlobalState::instance().hasUnreadTicket.value() == wanted;
  }

  std::vector<std::string> calls;
};

TEST_F(SettingsLogicTest, SignedOutEntriesThatNeedAnAccountStartTheWebSignIn) {
  signOut();
  SettingsLogic logic(services());
  const std::pair<void (SettingsLogic::*)(), std::vector<std::string>> rows[] = {
      {&SettingsLogic::clickAccount, {"toLogin"}},
      {&SettingsLogic::clickReportProblem, {"toLogin"}},
      {&SettingsLogic::clickLanguages, {"open /languages"}},
  };
  for (const auto& [tap, expected] : rows) {
    calls.clear();
    (logic.*tap)();
    settleEvents();
    EXPECT_EQ(calls, expected);
  }
  logic.onReady();
  settleEvents();
  EXPECT_TRUE(backend().records(kMemberPath).empty());  // signed out: no refresh at all
  EXPECT_TRUE(backend().records(kUnreadPath).empty());
}

TEST_F(SettingsLogicTest, BackFromThePagesRefreshesMemberAndMarker) {
  signIn("tok-ada-1");
  SettingsLogic logic(services());
  finish(logic.toPage(QString::fromLatin1(SettingsLogic::kTicketsRoute)));
  EXPECT_EQ(calls, std::vector<std::string>{"open /reportRecordList"});
  waitForRecords(1);
  EXPECT_EQ(backend().records(kMemberPath).size(), 1u);
  EXPECT_TRUE(markerBecomes(true));
  EXPECT_TRUE(logic.state()->hasUnreadTicket());

  // The tickets were read: the marker goes.
  backend().command(
      {{"op", "put_account"},
       {"account", {{"email", "ada@example.test"}, {"token", "tok-ada-1"}, {"unread", 0}}}});
  logic.clickAccount();
  waitForRecords(2);
  EXPECT_TRUE(markerBecomes(false));

  // A failing query clears it too.
  global::GlobalState::instance().hasUnreadTicket = true;
  backend().script(
      kUnreadPath,
      json::array(
          {{{"status", 503}, {"body", {{"code", "DOWN"}, {"msg", "down"}, {"success", false}}}}}));
  logic.clickLanguages();
  waitForRecords(3);
  EXPECT_TRUE(markerBecomes(false));
  EXPECT_EQ(backend().records(kMemberPath).size(), 3u);
}

TEST_F(SettingsLogicTest, SignedOutTheMarkerKeepsItsValue) {
  global::GlobalState::instance().hasUnreadTicket = true;
  signOut();
  SettingsLogic logic(services());
  logic.onReady();
  finish(logic.toPage(QString::fromLatin1(SettingsLogic::kLanguagesRoute), false));
  settleEvents();
  EXPECT_TRUE(backend().records(kUnreadPath).empty());
  EXPECT_TRUE(logic.state()->hasUnreadTicket());
}

}  // namespace
}  // namespace appcore::page
