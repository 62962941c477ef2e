/*
 * Runs the start-up chain and the root view in one process, against a fake window and a scripted
 * host on the far end of a method channel. SetUp() gives each test its own folder, preference file
 * and channel; start() runs the chain, loads the root QML and pumps the event loop until the
 * test's condition holds. The tests then read what was left behind: the host's list of calls, the
 * window's records, the operation log and the global state. That global state belongs to the
 * process, not to the fixture.
 */
#include <AppleExtension/user_defaults.hpp>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/path_constant.hpp"
#include "config/user_utils.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "page/location/location_list_logic.hpp"
#include "page/main/main_page.hpp"
#include "page/prepare/app_config.hpp"
#include "page/prepare/my_app_prepare.hpp"
#include "platform/channel_utils.hpp"
#include "qt_test_env.hpp"
#include "router/app_pages.hpp"
#include "router/detach.hpp"
#include "router/router.hpp"
#include "tools/encrypt_utils.hpp"
#include "tools/file_utils.hpp"

namespace appcore::prepare {
namespace {

namespace fs = std::filesystem;
namespace mc = zyvra::method_channel;
using global::GlobalState;

// The variable exists for its initialiser, which registers the environment before the tests run;
// the test framework owns the object and deletes it.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// Records what the chain asks of the window instead of opening one.
class FakeWindow : public WindowManager {
 public:
  QCoro::Task<void> ensureInitialized() override {
    // Thrown inside a coroutine, so it surfaces where the chain awaits the task, not at the call.
    if (fail) throw std::runtime_error("no window");
    co_return;
  }
  void apply(const WindowOptions& options) override { applied.push_back(options); }
  QCoro::Task<void> show() override {
    steps.push_back("show");
    co_return;
  }
  QCoro::Task<void> focus() override {
    steps.push_back("focus");
    co_return;
  }
  // Read when the chain runs, so a test sets it before start().
  bool fail = false;
  std::vector<WindowOptions> applied;
  std::vector<std::string> steps;
};

// A scripted host end: names the folder and, once the UI is ready, sends its tunnel status.
class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        appcore::testing::QtEnvironment::root() /
        ("prepare-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Cleared at the start, so that a user file or log from an earlier run cannot decide the
    // result.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(folder_ / "prefs.json");
    AppPrepare::setPreferences(prefs_.get());
    // The first end is the UI's, the second the host's. Both deliver through the GUI loop, so no
    // call or reply arrives unless the test pumps events.
    auto ends = mc::MethodChannel::makePair(platform::ChannelUtils::kChannelName,
                                            platform::ChannelUtils::guiLoop(),
                                            platform::ChannelUtils::guiLoop());
    host_ = ends.second;
    host_->setMethodCallHandler([this](const mc::MethodCall& call, mc::MethodResult result) {
      // Recorded before the method is looked at, so calls answered as not implemented are in the
      // list too.
      calls_.push_back(call.method);
      if (call.method == "getConfigDirPath") {
        // Looked up at the time of the call, which lets a test switch the failure on after
        // SetUp().
        if (failFolder_) return result.error("NO_FOLDER", "no folder");
        return result.success(folder_.string());
      }
      if (call.method == "uiChannelOnReady") {
        // Sent from within the ready call: the status reaches the UI only if its handler was
        // installed before it reported ready.
        host_->invokeMethod("updateVPNStatus", 2);
        return result.success();
      }
      result.notImplemented();
    });
    platform::ChannelUtils::setChannel(ends.first);
    window_ = std::make_shared<FakeWindow>();
  }
  void TearDown() override {
    // The view goes first, while the channel its objects may use is still set; its AppPrepare also
    // withdraws the current router.
    root_.reset();
    platform::ChannelUtils::setChannel(nullptr);
    // The signed-in user is held in a static, so a record left here would sign in the next test.
    config::UserUtils::userModule() = config::UserUtils::Record{};
  }

  // The start-up as the host runs it, then the root view; waits for `done`.
  void start(const std::function<bool()>& done) {
    appcore::page::registerMainPage(nullptr);
    // The types have to be known before the component below is loaded, since the root QML uses
    // them.
    registerRuntimeTypes();
    // Not awaited, as in startUp(): the root is created whether or not the chain has ended, and
    // build() handles both cases.
    router::detach(
        AppConfig::instance().init(Environment::forOrigin("https://127.0.0.1:9"), window_));
    QQmlComponent component(&engine_, router::AppPages::pageUrl("MyAppPrepare.qml"));
    root_.reset(component.create());
    ASSERT_NE(root_, nullptr) << component.errorString().toStdString();
    QElapsedTimer clock;
    // Running out of the five seconds is no failure in itself, so the tests assert their condition
    // again after start().
    clock.start();
    while (!done() && clock.elapsed() < 5000) QCoreApplication::processEvents();
    // A few more rounds deliver what was queued behind the condition, such as channel messages and
    // replies.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }
  // Needs a created root; null when the property holds no AppPrepare.
  AppPrepare* prepare() const {
    return qobject_cast<AppPrepare*>(root_->property("prepare").value<QObject*>());
  }
  std::vector<std::string> logTexts() const {
    std::vector<std::string> texts;
    const auto text = tools::FileUtils::readFile(folder_ / "OperationLog" / "operation.log");
    std::size_t at = 0;
    // The text starts after the first "---" of a line, and the search resumes at the line's end.
    // Dashes inside the text therefore do not split it: "---初始化开始----2024" gives "初始化开始----2024".
    while ((at = text.find("---", at)) != std::string::npos) {
      const auto end = text.find('\n', at);
      texts.push_back(text.substr(at + 3, end - at - 3));
      at = end;
    }
    return texts;
  }

  fs::path folder_;
  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
  std::shared_ptr<mc::MethodChannel> host_;
  std::shared_ptr<FakeWindow> window_;
  std::vector<std::string> calls_;
  bool failFolder_ = false;
  // Declared before root_, so the engine outlives the object it created.
  QQmlEngine engine_;
  std::unique_ptr<QObject> root_;
};

TEST_F(PrepareTest, ANormalStartShowsTheMainRouteAfterItsFourLines) {
  // Readiness and the host's status arrive by separate paths, so both are waited for.
  start([&] { return prepare() && prepare()->ready() && GlobalState::instance().isConnected(); });
  ASSERT_TRUE(prepare()->ready());
  EXPECT_EQ(prepare()->router()->routeNames(), QStringList{"/main"});
  auto* stack = root_->property("stack").value<QObject*>();
  auto* page = stack->property("currentItem").value<QObject*>();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->objectName(), "mainPage");
  EXPECT_TRUE(root_->property("overlay").value<QObject*>() != nullptr);

  std::vector<std::string> start;
  for (const auto& text : logTexts()) {
    if (text.starts_with("初始化开始") || text.starts_with("当前语言是") ||
        text == "beforeInit end" || text == "show main view") {
      // Cuts off the time and the locale, which vary: "初始化开始----2024-05-01" becomes "初始化开始". A
      // text without "--" is kept whole, because find() then returns npos.
      start.push_back(text.substr(0, text.find("--")));
    }
  }
  EXPECT_EQ(start, (std::vector<std::string>{"初始化开始", "当前语言是", "beforeInit end",
                                             "show main view"}));
  // The folder was asked before the host heard the UI was ready; its status arrived then.
  // (the launch event asks for the device afterwards)
  ASSERT_GE(calls_.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls_.begin(), calls_.begin() + 3),
            (std::vector<std::string>{"getConfigDirPath", "getConfigDirPath", "uiChannelOnReady"}));
  // The number the scripted host sent with its status, which the log line below names as
  // connected.
  EXPECT_EQ(GlobalState::instance().connectStateCode(), 2);
  const auto texts = logTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "收到连接状态更新的信息：connected"),
            texts.end());
  EXPECT_FALSE(GlobalState::instance().isSignIn());

  ASSERT_EQ(window_->applied.size(), 1u);
  EXPECT_EQ(window_->applied[0].minimumSize, QSize(375, 667));
  EXPECT_EQ(window_->applied[0].background, QColor(QStringLiteral("#F1F1F1")));
  EXPECT_EQ(window_->applied[0].title, "Zyvra");
  EXPECT_EQ(window_->steps, (std::vector<std::string>{"show", "focus"}));
  // The main page's first frame put the country database in place.
  EXPECT_TRUE(fs::exists(folder_ / "GeoIP2-Country.mmdb"));
}

TEST_F(PrepareTest, AStoredRecordWithATokenStartsSignedIn) {
  // Written before start(), because the sign state is settled during beforeInit(). It is encrypted
  // with the application's own helper, as plain JSON is not what the reader expects.
  tools::FileUtils::writeFile(
      tools::EncryptUtils::aesEncryptWithKey(R"({"uuid":"u","token":"t-1"})"),
      folder_ / "userInfo.json");
  start([&] { return prepare() && prepare()->ready(); });
  EXPECT_TRUE(GlobalState::instance().isSignIn());
  // Read by name through the meta-object, the way QML sees it, not through the C++ getter.
  EXPECT_EQ(root_->property("prepare").value<QObject*>()->property("ready"), true);
}

TEST_F(PrepareTest, AFailingWindowStepEndsTheChainBeforeTheHandlers) {
  window_->fail = true;
  // Waits for the end of the chain rather than for ready, since how the chain ends is what is
  // tested.
  start([&] { return AppConfig::instance().initFinished(); });
  EXPECT_TRUE(AppConfig::instance().initFinished());
  // The window is the first step and the folder comes after the handlers, so one request here
  // would mean the chain had gone on.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "getConfigDirPath"), 0);
  // No handler on the UI end: the host's status call is not answered as handled.
  std::optional<mc::MethodReply> reply;
  // The reply comes through the event loop. The optional stays empty until then, which tells a
  // missing answer from a NotImplemented one.
  host_->invokeMethod("updateVPNStatus", 0, [&](mc::MethodReply r) { reply = std::move(r); });
  QElapsedTimer clock;
  clock.start();
  while (!reply && clock.elapsed() < 5000) QCoreApplication::processEvents();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<mc::NotImplemented>(*reply));
  EXPECT_NE(root_, nullptr);  // the root view is shown all the same
}

TEST_F(PrepareTest, AFailingFolderAnswerEndsTheChainSilently) {
  failFolder_ = true;
  start([&] { return AppConfig::instance().initFinished(); });
  EXPECT_TRUE(AppConfig::instance().initFinished());
  // The log's folder lies inside the configuration folder, so without an answer from the host it
  // must not appear.
  EXPECT_FALSE(fs::exists(folder_ / "OperationLog"));
  // One request against the two of a normal start: the chain stops at the first refusal and does
  // not ask again.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "getConfigDirPath"), 1);
}

// Checks the wiring without a start: the route is in the table, has a binding, and its QML
// compiles with the registered types.
TEST_F(PrepareTest, TheLocationRouteLeadsToItsPageInTheApp) {
  registerRuntimeTypes();
  const auto& routes = router::AppPages::routes();
  const auto entry = std::find_if(routes.begin(), routes.end(), [](const auto& route) {
    return route.name == QLatin1String(appcore::page::LocationListLogic::kRoute);
  });
  // Has to stop the test here, as the lines below dereference the entry.
  ASSERT_NE(entry, routes.end());
  ASSERT_TRUE(entry->binding);
  // Loading is enough for the Ready status; no page is created, so no controller is needed.
  QQmlComponent component(&engine_, entry->page);
  EXPECT_EQ(component.status(), QQmlComponent::Ready) << component.errorString().toStdString();
}

// Needs no fixture, as the addresses are derived from the text alone. Host and port 8443 must
// survive in each of them, while the websocket address trades https for wss.
TEST(EnvironmentTest, TheAddressesComeFromOneOrigin) {
  const auto environment = Environment::forOrigin("https://127.0.0.1:8443");
  EXPECT_EQ(environment.websocketUrl, "wss://127.0.0.1:8443/websocket/ws");
  EXPECT_EQ(environment.webSignInUrl, "https://127.0.0.1:8443/signin");
  EXPECT_EQ(environment.updateFeedUrl, "https://127.0.0.1:8443/download/client/linux/appcast.xml");
  EXPECT_EQ(toString(environment.type), "EnvironmentType.officialProduct");
}

}  // namespace
}  // namespace appcore::prepare
