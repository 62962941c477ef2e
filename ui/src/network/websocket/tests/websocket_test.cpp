/*
 * Runs the websocket client against a scripted test backend and checks what the server recorded,
 * what the operation log says and how often the user went offline. The fixture builds a fresh
 * manager and utils for each test; signInAs() fills the user record, connect() opens the channel
 * and waits for both ends, and serverSends() pushes frames back. Time-outs and reconnects run on
 * clock_, which a test moves by hand, while socket traffic needs the Qt loop pumped. That is why
 * the tests alternate between waitFor() and clock_->advance().
 */
#include <QElapsedTimer>
#include <QTcpServer>
#include <QUrlQuery>

#include "calls_test_support.hpp"
#include "network/websocket/websocket_utils.hpp"

namespace appcore::network {
namespace {

using appcore::testing::CallsTest;
using appcore::testing::header;
using namespace std::chrono_literals;
using nlohmann::json;

// GoogleTest takes ownership of the environment. The pointer exists so that its initialiser
// registers the environment before the tests run.
const auto* const kStorage =
    ::testing::AddGlobalTestEnvironment(new appcore::testing::StorageEnvironment);
// 4711 takes the user offline and is acknowledged, 4712 does so without a reply, and 200 is the
// code the acknowledgement carries.
const WebsocketUtils::Codes kCodes{4711, 4712, 200};

class WebsocketTest : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    backend().command({{"op", "ws_clear"}});
    // Undoes a refusal scripted by an earlier test, such as the 401 below, which would otherwise
    // outlive it in the backend.
    backend().command({{"op", "ws_script"}, {"refuse", 0}});
    manager_ = std::make_unique<WebsocketManager>(backend().caFile().string());
    utils_ = std::make_unique<WebsocketUtils>(
        *manager_, [] { return base(); }, kCodes);
    offlines_ = 0;
    offlineListener_ =
        global::GlobalState::instance().signState.listen([this](const global::SignState& s) {
          if (s == global::SignState::offLine()) ++offlines_;
        });
  }
  void TearDown() override {
    // The listener writes to this fixture's offlines_, so it goes first; utils_ works on *manager_
    // and therefore goes before it.
    global::GlobalState::instance().signState.removeListener(offlineListener_);
    utils_.reset();
    manager_.reset();
    CallsTest::TearDown();
  }

  static std::string base() { return "wss://127.0.0.1:" + port() + "/websocket/ws"; }
  static std::string port() { return std::to_string(backend().port()); }

  // Only fills the user record; it neither opens a channel nor touches signState. The uuid is
  // derived from the token, so "tok-ada-1" gives "uuid-tok-ada-1" and a handshake's two headers
  // can be matched to one user.
  static void signInAs(const std::string& email, const std::string& token) {
    entities::UserInfoResponseData user;
    user.email = email;
    user.uuid = "uuid-" + token;
    user.token = token;
    user.companyID = 12;
    config::UserUtils::userModule() = user;
  }

  // Asks the backend afresh at each call, so it can serve as a condition in waitFor(); the records
  // keep the backend's order.
  json wsRecords(const std::string& kind) {
    json found = json::array();
    const json all = backend().command({{"op", "ws_records"}});
    for (const auto& record : all["records"]) {
      if (record["kind"] == kind) found.push_back(record);
    }
    return found;
  }
  // Pumps the loop until `done` holds, five seconds at most.
  template <class Done>
  bool waitFor(Done done) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < 5'000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Asked once more, so a condition met by the last pump still counts.
    return done();
  }
  bool waitForOpen(int count) {
    return waitFor([&] { return backend().command({{"op", "ws_open"}})["open"] == count; });
  }
  void connect() {
    run(utils_->connect());
    // The server may count the channel before the client has read the handshake's answer, so both
    // ends are awaited; a frame sent earlier could be lost.
    ASSERT_TRUE(waitForOpen(1));
    ASSERT_TRUE(waitFor([&] { return manager_->isOpen(); }));
  }
  void serverSends(const json& frame) {
    // The frame's own key chooses its kind, "text" or "bytes_b64"; the operation name is added to
    // a copy.
    json command = frame;
    command["op"] = "ws_send";
    backend().command(command);
  }
  static void run(QCoro::Task<void> task) { appcore::testing::run(std::move(task)); }
  std::vector<std::string> logLines(const std::string& part) {
    std::vector<std::string> lines;
    for (const auto& line : global::LoggerManager::instance().readOperationLogs()) {
      if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  std::unique_ptr<WebsocketManager> manager_;
  std::unique_ptr<WebsocketUtils> utils_;
  int offlines_ = 0;
  tools::Observable<global::SignState>::ListenerId offlineListener_ = 0;
};

TEST(WebsocketAddress, UserIdsAndHeaders) {
  entities::UserInfoResponseData user;
  user.email = "E";
  user.companyID = 12;
  user.token = "t";
  user.uuid = "u";
  EXPECT_EQ(WebsocketUtils::address("wss://h/websocket/ws", user, "D1"),
            "wss://h/websocket/ws?userIds=E_12_-1_D1");
  // Without a user the email part is empty and the company part is -1, so the id keeps its four
  // parts. The headers below are likewise still sent, with empty values.
  EXPECT_EQ(WebsocketUtils::address("wss://h/ws", std::nullopt, "D1"),
            "wss://h/ws?userIds=_-1_-1_D1");
  EXPECT_EQ(WebsocketUtils::headers(user), (TextPairs{{"x-token", "t"}, {"x-user-id", "u"}}));
  EXPECT_EQ(WebsocketUtils::headers(std::nullopt), (TextPairs{{"x-token", ""}, {"x-user-id", ""}}));
}

TEST_F(WebsocketTest, AnEmailWithPlusAndAmpersandArrivesIntactWithTheHeaders) {
  // The temporary stream closes at the end of this statement, so D1 is on disk before connect()
  // builds the address that ends in it.
  std::ofstream(config::PathConstant::kestromIDFilePath()) << "D1";
  signInAs("e+1&x@example.test", "tok-ada-1");
  connect();
  const auto handshakes = wsRecords("handshake");
  ASSERT_EQ(handshakes.size(), 1u);
  const std::string target = handshakes[0]["target"];
  // A bare & would end userIds after "e+1", and a bare + may be read as a space, so they travel as
  // %26 and %2B. The @ may stay as it is.
  EXPECT_EQ(target, "/websocket/ws?userIds=e%2B1%26x@example.test_12_-1_D1");
  const QUrlQuery query(QString::fromStdString(target.substr(target.find('?') + 1)));
  EXPECT_EQ(query.queryItemValue("userIds", QUrl::FullyDecoded).toStdString(),
            "e+1&x@example.test_12_-1_D1");
  EXPECT_EQ(header(handshakes[0], "x-token"), "tok-ada-1");
  EXPECT_EQ(header(handshakes[0], "x-user-id"), "uuid-tok-ada-1");
  // The reconnect's log line contains this text too, so a count of one also rules out a reconnect.
  EXPECT_EQ(logLines("连接socket(").size(), 1u);
}

TEST_F(WebsocketTest, OfflineCodesAcknowledgeOnceAndNeverReconnect) {
  struct Case {
    std::string text;
    std::size_t acks;
  };
  const std::vector<Case> cases = {
      {R"({"type":"notice","code":4711,"at":1})", 1},
      {R"({"code":4712})", 0},
      {R"({"code":"4711","msg":"removed"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case gets a fresh fixture, so offlines_ and the server's records start from nothing.
    // The order keeps the calls paired with GoogleTest's own SetUp before the loop and TearDown
    // after it.
    TearDown();
    SetUp();
    signInAs("ada@example.test", "tok-ada-1");
    connect();
    serverSends({{"text", c.text}});
    ASSERT_TRUE(waitFor([&] { return offlines_ == 1; }));
    EXPECT_TRUE(waitFor([&] { return wsRecords("text").size() >= c.acks; }));
    // With acks at 0 the wait above holds at once, so this pump lets an unwanted reply go out
    // before the exact count is checked.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    const auto texts = wsRecords("text");
    ASSERT_EQ(texts.size(), c.acks);
    if (c.acks) {
      EXPECT_EQ(texts[0]["text"], "{\"code\":200}");
    }
    EXPECT_EQ(offlines_, 1);
    // The server ends the channel: nothing reconnects while offline.
    backend().command({{"op", "ws_close"}});
    ASSERT_TRUE(waitFor([&] { return !manager_->isConnected(); }));
    // Six seconds is past the reconnect delay of five, so a retry that had been scheduled would
    // have fired; the handshake count stays at the first one.
    clock_->advance(6s);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(wsRecords("handshake").size(), 1u);
    EXPECT_EQ(clock_->pending(), 0u);
  }
}

// Only the message's code field counts: the digits in a timestamp, an id or a plain text do not
// sign the user out.
TEST_F(WebsocketTest, TheCodesElsewhereInAMessageDoNotSignOut) {
  signInAs("ada@example.test", "tok-ada-1");
  connect();
  // Each text holds 4711 or 4712 somewhere other than as the value of a top-level code field: in a
  // longer number, a nested object, a plain text or an array. 47110 shows that a code must match
  // whole, not by its first digits.
  const std::vector<std::string> texts = {
      R"({"code":200,"timestamp":1735647114711})",
      R"({"code":1,"id":"4712","data":{"code":4711}})",
      R"({"type":"notice","msgId":"x-4711-4712"})",
      R"({"code":47110})",
      "4711",
      "both 4711 and 4712",
      R"([{"code":4711}])",
  };
  for (const auto& text : texts) serverSends({{"text", text}});
  // Frames arrive in order: the last one logged means all were read.
  ASSERT_TRUE(waitFor([&] { return !logLines("接收到消息----[{").empty(); }));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  EXPECT_EQ(offlines_, 0);
  EXPECT_TRUE(wsRecords("text").empty()) << "no acknowledgement";
  EXPECT_TRUE(logLines("接收到离线").empty());
  EXPECT_TRUE(manager_->isConnected());
}

TEST_F(WebsocketTest, BytesAreOnlyLogged) {
  signInAs("ada@example.test", "tok-ada-1");
  connect();
  // The command travels as JSON, so the bytes go to the backend as base64 and leave it as a binary
  // frame.
  serverSends({{"bytes_b64", QByteArray("4711").toBase64().toStdString()}});
  ASSERT_TRUE(waitFor([&] { return !logLines("接收到消息----4711").empty(); }));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  EXPECT_EQ(offlines_, 0);
  EXPECT_TRUE(wsRecords("text").empty());
}

TEST_F(WebsocketTest, AServerCloseReconnectsAfterFiveSecondsAndSendsWork) {
  signInAs("ada@example.test", "tok-ada-1");
  connect();
  backend().command({{"op", "ws_close"}});
  // The handshake's limit was cancelled when the channel opened, so the one pending timer is the
  // reconnect.
  ASSERT_TRUE(waitFor([&] { return clock_->pending() == 1; }));
  // 4990 ms stops just short of the 5000 ms delay and must open nothing; the 10 ms further down
  // complete it.
  clock_->advance(4'990ms);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  EXPECT_EQ(wsRecords("handshake").size(), 1u);
  // The old channel must be gone first, or the later wait for one open channel could be met by it.
  ASSERT_TRUE(waitForOpen(0));
  clock_->advance(10ms);
  ASSERT_TRUE(waitFor([&] { return wsRecords("handshake").size() == 2; }));
  ASSERT_TRUE(waitForOpen(1));
  const auto handshakes = wsRecords("handshake");
  ASSERT_EQ(handshakes.size(), 2u);
  // The manager reopens the address it stored at connect(), so the target is the same, while the
  // headers are asked for anew.
  EXPECT_EQ(handshakes[1]["target"], handshakes[0]["target"]);
  EXPECT_EQ(header(handshakes[1], "x-token"), "tok-ada-1");
  ASSERT_TRUE(waitFor([&] { return manager_->isOpen(); }));
  utils_->sendMessage("hello again");
  ASSERT_TRUE(waitFor([&] { return wsRecords("text").size() == 1; }));
  EXPECT_EQ(wsRecords("text")[0]["text"], "hello again");
  EXPECT_EQ(logLines("重新连接socket(").size(), 1u);
}

TEST_F(WebsocketTest, AReconnectAfterATokenRenewalCarriesTheRenewedToken) {
  signInAs("ada@example.test", "tok-ada-1");
  connect();
  backend().command({{"op", "ws_close"}});
  ASSERT_TRUE(waitFor([&] { return clock_->pending() == 1; }));
  ASSERT_TRUE(waitForOpen(0));
  // As a member refresh with a "New-Token" leaves the record.
  config::UserUtils::userModule().modifySilently(
      [](config::UserUtils::Record& held) { held->token = "tok-ada-2"; });
  // Nothing calls connect() again here, so the new token can reach the handshake only through the
  // headers being read at the reopening.
  clock_->advance(5s);
  ASSERT_TRUE(waitFor([&] { return wsRecords("handshake").size() == 2; }));
  EXPECT_EQ(header(wsRecords("handshake")[1], "x-token"), "tok-ada-2");
}

TEST_F(WebsocketTest, ASecondSignInKeepsTheFirstChannel) {
  signInAs("ada@example.test", "tok-ada-1");
  connect();
  signInAs("bob@example.test", "tok-bob-1");
  // The manager returns early while it is connected, so Bob's record is in place but Ada's channel
  // and headers stay.
  run(utils_->connect());
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  ASSERT_EQ(wsRecords("handshake").size(), 1u);
  EXPECT_EQ(header(wsRecords("handshake")[0], "x-token"), "tok-ada-1");
}

TEST_F(WebsocketTest, ASignInWithinTheReconnectDelayCarriesTheNewToken) {
  signInAs("ada@example.test", "tok-ada-1");
  connect();
  backend().command({{"op", "ws_close"}});
  ASSERT_TRUE(waitFor([&] { return clock_->pending() == 1; }));
  ASSERT_TRUE(waitForOpen(0));
  // Sign-out (the global reaction disposes the channel), then another user within 5 s.
  global::GlobalState::instance().signState = global::SignState::signOut();
  utils_->dispose();
  EXPECT_EQ(clock_->pending(), 0u);
  signInAs("bob@example.test", "tok-bob-1");
  global::GlobalState::instance().signState = global::SignState::signIn();
  run(utils_->connect());
  ASSERT_TRUE(waitFor([&] { return wsRecords("handshake").size() == 2; }));
  ASSERT_TRUE(waitForOpen(1));
  // Goes past the moment the cancelled reconnect was due: a timer left over would show as a third
  // handshake.
  clock_->advance(6s);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  const auto handshakes = wsRecords("handshake");
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(header(handshakes[1], "x-token"), "tok-bob-1");
  EXPECT_NE(handshakes[1]["target"].get<std::string>().find("bob@example.test"), std::string::npos);
}

TEST_F(WebsocketTest, RefusedAndUntrustedHandshakesEndAndRetry) {
  signInAs("ada@example.test", "tok-ada-1");
  backend().command({{"op", "ws_script"}, {"refuse", 401}});
  run(utils_->connect());
  ASSERT_TRUE(waitFor([&] { return !logLines("_onDone_close-----").empty(); }));
  // The end of the channel has cancelled the handshake's limit, so only the retry is left.
  EXPECT_EQ(clock_->pending(), 1u);  // the reconnect
  EXPECT_FALSE(manager_->isConnected());
  EXPECT_EQ(wsRecords("handshake").at(0)["refused"], 401);
  EXPECT_FALSE(logLines("_onError-----").empty());
  EXPECT_EQ(logLines("_onDone_close-----").size(), 1u);
  // Cancels the retry, so the single pending timer expected below belongs to the second manager.
  manager_->dispose();

  // A server whose CA the client does not trust: the TLS handshake fails before any request.
  backend().command({{"op", "ws_script"}, {"refuse", 0}});
  backend().command({{"op", "ws_clear"}});
  // The searches below look for the same texts as above and would otherwise be met by the first
  // half's lines.
  global::LoggerManager::instance().clearOperationLogs();
  // Built without a CA file, so it has only the default certificates to check the server against.
  WebsocketManager untrusting;
  WebsocketUtils stranger(
      untrusting, [] { return base(); }, kCodes);
  run(stranger.connect());
  ASSERT_TRUE(waitFor([&] { return !logLines("_onDone_close-----").empty(); }));
  EXPECT_EQ(clock_->pending(), 1u);
  EXPECT_TRUE(wsRecords("handshake").empty());
  EXPECT_NE(logLines("_onError-----").at(0).find("SslHandshakeFailedError"), std::string::npos);
  untrusting.dispose();
}

TEST_F(WebsocketTest, AHandshakeWithoutAnswerEndsAtItsLimitAndRetries) {
  // The TCP connection succeeds but no TLS answer follows, so neither an error nor a disconnect
  // comes from the socket and only the limit can end the handshake.
  QTcpServer silent;  // accepts and never answers
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  signInAs("ada@example.test", "tok-ada-1");
  WebsocketUtils stalled(
      *manager_,
      [&] { return "wss://127.0.0.1:" + std::to_string(silent.serverPort()) + "/websocket/ws"; },
      kCodes);
  run(stalled.connect());
  ASSERT_TRUE(waitFor([&] { return silent.hasPendingConnections(); }));
  ASSERT_EQ(clock_->pending(), 1u);  // the handshake's limit
  clock_->advance(WebsocketManager::kHandshakeLimit);
  ASSERT_TRUE(waitFor([&] { return !logLines("_onDone_close-----").empty(); }));
  EXPECT_NE(logLines("_onError-----").at(0).find("HandshakeTimeout"), std::string::npos);
  EXPECT_FALSE(manager_->isConnected());
  // Again one timer, but a different one: the limit has fired and its error led to a scheduled
  // retry.
  EXPECT_EQ(clock_->pending(), 1u);  // the reconnect
}

}  // namespace
}  // namespace appcore::network
