/*
 * Replaces the whole service layer of the account screens, so a test can play the server and read
 * back what the code did. The fixture swaps the shared service table for one whose callbacks point
 * into itself: a back-end call is written down as one line of text and answered from a queue for
 * its endpoint, while interface effects land in public lists and counters. A test queues its
 * answers first, runs the code, then compares the records. The table that was there before is put
 * back after the test.
 */
#pragma once

// Recording services for the sign-in and account screens: every back-end call answers from a
// script (success without data unless told), every toast, route and event is kept, the clock
// is a FakeScheduler and the preferences are a file of this test.

#include <gtest/gtest.h>

#include <AppleExtension/user_defaults.hpp>
#include <QVariant>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/local_storage.hpp"
#include "config/user_utils.hpp"
#include "global/global_state.hpp"
#include "page/login/account_services.hpp"
#include "qt_test_env.hpp"
#include "router/scheduler.hpp"

namespace appcore::page::testing {

using network::Json;

// The answer's code is "success", while the body has its own code "0". Without data the body has
// no data key at all, not a null one; that is how tests play a success with missing content.
inline NetResponse ok(Json data = nullptr) {
  NetResponse answer;
  answer.code = "success";
  answer.msg = "";
  Json body = {{"code", "0"}, {"msg", "ok"}, {"success", true}};
  if (!data.is_null()) body["data"] = std::move(data);
  answer.data = std::move(body);
  return answer;
}

// Code and message go into both the answer and its body, so they are copied and not moved. The
// optional data lets a refusal carry a payload, such as a device list.
inline NetResponse refused(std::string code, std::string msg, Json data = nullptr) {
  NetResponse answer;
  answer.code = code;
  answer.msg = msg;
  Json body = {{"code", code}, {"msg", msg}, {"success", false}};
  if (!data.is_null()) body["data"] = std::move(data);
  answer.data = std::move(body);
  return answer;
}

// A transport failure: no code, the client's text.
inline NetResponse offline() {
  NetResponse answer;
  answer.msg = "Network error";
  return answer;
}

// Runs a task that gives nothing to its end; a failure of the test when it raised.
inline void run(QCoro::Task<void> task) {
  auto result = appcore::testing::attempt(std::move(task));
  // ADD_FAILURE marks the test as failed but does not stop it, so the checks after the task still
  // run.
  if (!result) ADD_FAILURE() << result.error();
}

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the test without its suite, so tests of the same name in two
    // suites get the same path. Removing it in TearDown keeps preferences from passing from one to
    // the other.
    folder_ = appcore::testing::QtEnvironment::root() /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(folder_);
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(folder_ / "prefs.json");
    config::LocalStorage::init(prefs_.get());
    // The user record and the remembered account and password are process-wide, so without this
    // they would carry over from the test before.
    config::UserUtils::userModule() = config::UserUtils::Record{};
    config::UserUtils::rememberedAccount().clear();
    config::UserUtils::rememberedPassword().clear();
    clock_ = std::make_shared<router::FakeScheduler>();
    router::Scheduler::setCurrent(clock_);
    state.signState = global::SignState::signOut();
    // Saved before the swap. Putting it back in TearDown also drops the callbacks that point into
    // this fixture.
    saved_ = AccountServices::shared();
    AccountServices::shared() = services();
  }
  void TearDown() override {
    AccountServices::shared() = saved_;
    router::Scheduler::setCurrent(nullptr);
    config::UserUtils::userModule() = config::UserUtils::Record{};
    std::filesystem::remove_all(folder_);
  }

  // The next answer of `endpoint`; success without data when none is scripted.
  void script(const std::string& endpoint, NetResponse answer) {
    answers_[endpoint].push_back(std::move(answer));
  }
  NetResponse next(const std::string& call) {
    calls.push_back(call);
    // The endpoint is the text up to the first space: "getLogicToken B google" is answered from
    // the queue "getLogicToken". A call without arguments has no space; find then gives npos and
    // the whole text is the name.
    const std::string endpoint = call.substr(0, call.find(' '));
    auto& queue = answers_[endpoint];
    // A used-up queue means success again, so one scripted refusal and two calls test the failure
    // and then the success.
    if (queue.empty()) return ok();
    NetResponse answer = queue.front();
    queue.pop_front();
    return answer;
  }
  int count(const std::string& endpoint) const {
    int n = 0;
    // Compares the whole endpoint name, so a longer name with the same beginning is not counted;
    // each match adds 1.
    for (const auto& call : calls) n += call.substr(0, call.find(' ')) == endpoint;
    return n;
  }
  // Sets record and state directly, without the sign-in flow, so calls, toasts and events stay
  // empty.
  void signInUser(bool pwdIsNull = false) {
    entities::UserInfoResponseData record;
    record.uuid = "u-1";
    record.email = "a@b.cd";
    record.token = "T";
    record.pwdIsNull = pwdIsNull;
    config::UserUtils::userModule() = config::UserUtils::Record(record);
    state.signState = global::SignState::signIn();
  }

  AccountServices services() {
    AccountServices s;
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // closure must outlive the running call; the callbacks below hold copies of it. The text is a
    // by-value parameter and lives in the frame.
    auto call = [this](std::string text) -> ApiCall { co_return next(text); };
    s.signIn = [this, call](std::string email, std::string pwd) {
      return call("signIn " + email + " " + pwd);
    };
    s.getLogicToken = [call](std::string t, std::string type) {
      return call("getLogicToken " + t + " " + type);
    };
    s.getUserInfo = [call](std::optional<std::string> t) {
      // A missing token is written as "-", which keeps it apart from an empty one.
      return call("getUserInfo " + t.value_or("-"));
    };
    s.refreshMemberInfo = [this]() -> QCoro::Task<bool> {
      calls.push_back("refreshMemberInfo");
      co_return true;
    };
    s.sendSignUpCode = [call](std::string e) { return call("sendSignUpCode " + e); };
    s.signUp = [call](std::string e, std::string p, std::string c) {
      return call("signUp " + e + " " + p + " " + c);
    };
    s.sendForgetPwdCode = [call](std::string e) { return call("sendForgetPwdCode " + e); };
    s.forgetPassword = [call](std::string e, std::string p, std::string c) {
      return call("forgetPassword " + e + " " + p + " " + c);
    };
    s.logout = [call] { return call("logout"); };
    s.getDeviceList = [call] { return call("getDeviceList"); };
    s.removeDevices = [call](std::string t, std::string f, std::vector<std::int64_t> ids) {
      std::string text = "removeDevices " + t + " " + f;
      // With T, google and the ids 7 and 9 the line becomes "removeDevices T google 7 9".
      for (auto id : ids) text += " " + std::to_string(id);
      return call(text);
    };
    s.modifyPwd = [call](std::string o, std::string n) { return call("modifyPwd " + o + " " + n); };
    s.initPassword = [call](std::string p) { return call("initPassword " + p); };
    s.deleteAccount = [call] { return call("deleteAccount"); };
    s.toast = [this](const QString& text) { toasts.push_back(text.toStdString()); };
    s.showLoading = [this] {
      ++loadingShown;
      // Loading marks and navigation share the ui list, so a test can check their order; the
      // counters tell only how often.
      ui.push_back("loading");
    };
    s.dismissLoading = [this]() -> QCoro::Task<void> {
      ++loadingDismissed;
      ui.push_back("dismiss");
      co_return;
    };
    s.showInfoDialog = [this](const QString& text, std::optional<QString> icon,
                              std::function<void()> onPressed) {
      dialogs.push_back(text.toStdString() + (icon ? " +icon" : ""));
      // Kept and not run: a test presses the button by calling dialogPressed itself.
      dialogPressed = std::move(onPressed);
    };
    // Gives back the key, so tests compare keys and depend on no language.
    s.tr = [](const char* key) { return QString::fromLatin1(key); };
    s.push = [this](QString name, QVariant arguments) -> QCoro::Task<QVariant> {
      pushes.push_back(name.toStdString());
      pushArguments = arguments;
      // Answers at once, as if the opened page had already closed. Left unset, pushResult is an
      // invalid QVariant: closed without a result.
      co_return pushResult;
    };
    s.back = [this](QVariant result) { backs.push_back(result); };
    s.popUntil = [this](QString name) { ui.push_back("popUntil " + name.toStdString()); };
    s.offNamedUntil = [this](QString name, QString until) {
      ui.push_back("offNamedUntil " + name.toStdString() + " " + until.toStdString());
    };
    s.sendEvent = [this](std::string name) { events.push_back(name); };
    s.writeUserFile = [this] { ++userFileWrites; };
    s.connectPushChannel = [this] { ++pushConnects; };
    s.writeOperationLog = [this](const std::string& text) { logs.push_back(text); };
    s.openExternal = [this](const QUrl& url) {
      opened.push_back(url.toString().toStdString());
      return true;
    };
    s.deviceId = []() -> QCoro::Task<std::string> { co_return "dev-1"; };
    s.currentLocale = [this] { return locale; };
    s.signInPageUrl = [] { return std::string("https://127.0.0.1:9/signin"); };
    // Returns a reference, so the test and the code under test change the same state.
    s.globalState = [this]() -> global::GlobalState& { return state; };
    return s;
  }

  std::filesystem::path folder_;
  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
  std::shared_ptr<router::FakeScheduler> clock_;
  AccountServices saved_;
  std::map<std::string, std::deque<NetResponse>> answers_;

 public:
  global::GlobalState state;
  std::vector<std::string> calls, toasts, dialogs, ui, events, logs, pushes, opened;
  std::vector<QVariant> backs;
  std::function<void()> dialogPressed;
  QVariant pushResult;
  QVariant pushArguments;
  std::string locale;
  int loadingShown = 0, loadingDismissed = 0, userFileWrites = 0, pushConnects = 0;
};

}  // namespace appcore::page::testing
