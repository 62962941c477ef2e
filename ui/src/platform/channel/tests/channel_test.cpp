/*
 * Exercises the channel handlers end to end over real in-process channel pairs, with the test
 * acting as the host. Each case sends a call from the host end, pumps the Qt event loop until the
 * reply arrives, then checks the reply, the global state and the operation log. The last test
 * reverses the direction and has the UI call a host that refuses or has no handler. State lives in
 * process-wide singletons, so the fixture rebuilds channels and log folder for each test and
 * resets what the handlers changed.
 */
#include <QCoreApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/path_constant.hpp"
#include "global/app_services.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "platform/channel/channel_handlers.hpp"
#include "platform/channel_utils.hpp"
#include "platform/platform_native_utils.hpp"
#include "qt_test_env.hpp"

namespace appcore::platform {
namespace {

namespace fs = std::filesystem;
namespace mc = zyvra::method_channel;
using global::ConnectState;
using global::GlobalState;
using global::LoggerManager;

// Registered during static initialisation so that the environment is set up before the first test
// runs. GoogleTest takes ownership of the pointer.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// The UI end with its real handlers; the test plays the host on the other end.
class ChannelTest : public ::testing::Test {
 protected:
  // The order matters: the log folder exists before the logger is pointed at it, the main channel
  // is set before ChannelHandlers::init, which throws without one, and the second channel is set
  // before ClientManager::init, which would otherwise make a pair whose host end the test could
  // not reach.
  void SetUp() override {
    // A folder named after the test keeps the log lines of one test out of another's counts.
    folder_ =
        appcore::testing::QtEnvironment::root() /
        ("channel-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(folder_);
    config::PathConstant::init(folder_.string());
    LoggerManager::instance().initWithConfigDir(folder_.string());
    // Both ends deliver on the GUI loop, which queues its blocks, so nothing arrives until events
    // are processed.
    auto ends = mc::MethodChannel::makePair(ChannelUtils::kChannelName, ChannelUtils::guiLoop(),
                                            ChannelUtils::guiLoop());
    ui_ = ends.first;
    host_ = ends.second;
    ChannelUtils::setChannel(ui_);
    PlatformNativeUtils::init();
    ChannelHandlers::init();
    auto second = mc::MethodChannel::makePair(TarvonicChannel::kChannelName,
                                              ChannelUtils::guiLoop(), ChannelUtils::guiLoop());
    TarvonicChannel::instance().setChannel(second.first);
    secondHost_ = second.second;
    ClientManager::init();
  }
  void TearDown() override {
    ChannelUtils::setChannel(nullptr);
    // Drops the service functions a test replaced, such as a report lambda that refers to the
    // test's own local variables.
    global::AppServices::reset();
    GlobalState::instance().connectState = ConnectState{0};
    fs::remove_all(folder_);
  }

  // The UI's reply to a host call.
  static mc::MethodReply call(const std::shared_ptr<mc::MethodChannel>& from, std::string method,
                              mc::Value arguments = {}) {
    std::optional<mc::MethodReply> reply;
    from->invokeMethod(std::move(method), std::move(arguments),
                       [&](mc::MethodReply answer) { reply = std::move(answer); });
    QElapsedTimer clock;
    clock.start();
    while (!reply && clock.elapsed() < 5000) QCoreApplication::processEvents();
    EXPECT_TRUE(reply.has_value());
    // With no reply, the fallback makes the later checks fail normally, since NotImplemented is
    // neither a null value nor an error.
    return reply.value_or(mc::NotImplemented{});
  }
  // True only for a success reply holding null; an error or NotImplemented gives false.
  static bool answeredNull(const mc::MethodReply& reply) {
    const auto* value = std::get_if<mc::Value>(&reply);
    return value && value->isNull();
  }
  // The operation log's texts after the time and the writer's level prefix.
  static std::vector<std::string> logTexts() {
    std::vector<std::string> texts;
    for (const auto& line : LoggerManager::instance().readOperationLogs()) {
      // Only the first closing bracket is cut at, so a native line keeps its own "【info】" part. A
      // line without the bracket is returned whole.
      const auto at = line.find("】");
      texts.push_back(at == std::string::npos ? line : line.substr(at + std::string("】").size()));
    }
    return texts;
  }

  fs::path folder_;
  std::shared_ptr<mc::MethodChannel> ui_, host_, secondHost_;
};

TEST_F(ChannelTest, TheHostsStatusMovesTheConnectionStateAsTheTableSays) {
  struct Case {
    int before;
    std::int64_t status;
    int after;
    const char* word;
  };
  // Each row is the state before, the status sent, the state after and the logged word. {4, 0, 4}
  // shows a reload surviving a disconnect and {1, 0, 0} a connecting state ending. In {2, 9, 2}
  // and {2, -1, 2} the word falls back to "unconnected", yet the state stays because neither
  // number equals 0.
  const std::vector<Case> cases = {
      {0, 2, 2, "connected"},   {1, 0, 0, "unconnected"}, {4, 0, 4, "unconnected"},
      {2, 0, 0, "unconnected"}, {0, 1, 0, "connecting"},  {2, 3, 2, "disconnecting"},
      {2, 4, 2, "reloading"},   {2, 9, 2, "unconnected"}, {2, -1, 2, "unconnected"},
  };
  for (bool second : {false, true}) {
    for (const auto& c : cases) {
      GlobalState::instance().connectState = ConnectState{c.before};
      // Cleared for each row because the check below expects exactly one line.
      LoggerManager::instance().clearOperationLogs();
      EXPECT_TRUE(answeredNull(call(second ? secondHost_ : host_, "updateVPNStatus", c.status)));
      EXPECT_EQ(GlobalState::instance().connectStateCode(), c.after)
          << c.before << " then " << c.status << (second ? " on the second channel" : "");
      EXPECT_EQ(logTexts(),
                std::vector<std::string>{std::string("---收到连接状态更新的信息：") + c.word});
    }
  }
  // The text "2" is not converted to a number, so the call is refused before anything is logged or
  // changed.
  const auto refused = call(host_, "updateVPNStatus", "2");
  EXPECT_TRUE(std::holds_alternative<mc::MethodError>(refused));
  EXPECT_EQ(GlobalState::instance().connectStateCode(), 2);
}

// "updateTunnelProblem" takes the names the home screen has a text for, and "" for none.
TEST_F(ChannelTest, TunnelProblemsAreTakenByName) {
  for (const char* name :
       {"relayUnreachable", "coreStopped", "helperStopped", "dnsNotRestored", ""}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(answeredNull(call(host_, "updateTunnelProblem", name)));
    EXPECT_EQ(GlobalState::instance().tunnelProblem.value(), name);
  }
  GlobalState::instance().tunnelProblem = std::string("relayUnreachable");
  // The two values fail at different points: "homeConnected" is text but not a tunnel problem, and
  // 2 is not text at all. Both must give the same code and leave the earlier problem in place.
  for (const mc::Value& refused : {mc::Value("homeConnected"), mc::Value(2)}) {
    const auto answer = call(host_, "updateTunnelProblem", refused);
    ASSERT_TRUE(std::holds_alternative<mc::MethodError>(answer));
    EXPECT_EQ(std::get<mc::MethodError>(answer).code, ChannelHandlers::kBadArgumentCode);
  }
  EXPECT_EQ(GlobalState::instance().tunnelProblem.value(), "relayUnreachable");
  // TearDown does not reset the tunnel problem, so it is cleared here for the tests that follow.
  GlobalState::instance().tunnelProblem = std::string();
}

TEST_F(ChannelTest, ANativeLogLineKeepsItsFormAndATextLineIsRefused) {
  mc::Map record{{"level", "info"},
                 {"file", "AppDelegate"},
                 {"function", "start()"},
                 {"line", 42},
                 {"message", "ok"}};
  EXPECT_TRUE(answeredNull(call(host_, "nativeLog", record)));
  EXPECT_EQ(logTexts(), std::vector<std::string>{"【info】AppDelegate.start():42 —— ok"});

  // The same record with its line number as text has every key but one wrong type. The later map
  // has the right types but lacks "function", which covers the other way to be refused.
  record.set("line", "42");
  const auto refused = call(host_, "nativeLog", record);
  ASSERT_TRUE(std::holds_alternative<mc::MethodError>(refused));
  EXPECT_EQ(std::get<mc::MethodError>(refused).code, ChannelHandlers::kBadArgumentCode);
  record.set("line", 42);
  mc::Map missing = record;
  missing = mc::Map{{"level", "info"}, {"file", "AppDelegate"}, {"line", 42}, {"message", "x"}};
  EXPECT_TRUE(std::holds_alternative<mc::MethodError>(call(host_, "nativeLog", missing)));
  EXPECT_EQ(logTexts().size(), 1u);  // nothing written by the refused ones
}

TEST_F(ChannelTest, UnknownMethodsOnBothChannelsAreAnsweredWithNoValue) {
  GlobalState::instance().connectState = ConnectState{2};
  EXPECT_TRUE(answeredNull(call(host_, "getTheWeather", mc::Map{{"city", "Oslo"}})));
  EXPECT_TRUE(answeredNull(call(secondHost_, "websocketOffline")));  // only on "kestrom"
  EXPECT_TRUE(logTexts().empty());
  EXPECT_EQ(GlobalState::instance().connectStateCode(), 2);
}

TEST_F(ChannelTest, AReportedExceptionGoesToTheReportWithItsArgument) {
  std::vector<std::string> reported;
  // Replaces the reporting service, so the test sees the content the handler passes on. A text
  // argument is expected to arrive without added quotes.
  global::AppServices::instance().reportStartConnectFailed = [&](const std::string& content) {
    reported.push_back(content);
  };
  EXPECT_TRUE(answeredNull(call(secondHost_, "reportException", "core refused the text")));
  EXPECT_EQ(reported, std::vector<std::string>{"core refused the text"});
}

// The host error a close ended with; none when it ended otherwise.
QCoro::Task<std::optional<ChannelError>> hostError() {
  try {
    auto call = PlatformNativeUtils::closeConnect();
    co_await std::move(call);
  } catch (const ChannelError& error) {
    co_return error;
  }
  co_return std::nullopt;
}

TEST_F(ChannelTest, CloseConnectIsLoggedAlsoWhenTheHostRefusesIt) {
  // The host end gets a handler that refuses every call, with code, message and details all filled
  // in so that each can be checked after the trip across the channel.
  host_->setMethodCallHandler([](const mc::MethodCall&, mc::MethodResult result) {
    result.error("CLOSE_CONNET_FAILED", "Close connect failed", "helper gone");
  });
  const auto refusal = appcore::testing::await(hostError());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->code(), "CLOSE_CONNET_FAILED");
  EXPECT_EQ(refusal->message(), "Close connect failed");
  EXPECT_EQ(refusal->details(), mc::Value("helper gone"));
  EXPECT_EQ(logTexts(), std::vector<std::string>{"---closeConnect"});

  // No handler at all is a failure of the call, not a host error.
  host_->setMethodCallHandler(nullptr);
  const auto failed = appcore::testing::attempt(PlatformNativeUtils::closeConnect());
  EXPECT_FALSE(failed);
  // The count is two because this failed attempt was logged as well as the refused one above.
  EXPECT_EQ(logTexts().size(), 2u);
}

}  // namespace
}  // namespace appcore::platform
