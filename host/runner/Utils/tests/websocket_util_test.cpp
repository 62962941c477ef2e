/*
 * Drives WebSocketUtil from outside: against a python websocket server in a child process, against
 * a port that refuses, and with events fed in by hand. Results come through three records: the
 * delegate's calls, the system log lines and the server's own event log. They fill from other
 * threads, so a test starts an action, polls a record until the expected entry shows, and then
 * asserts on the rest. TearDown waits until the utils handed out by makeUtil are gone and the
 * callback queue has caught up.
 */
#include "Utils/websocket_util.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <Dispatch/serial_queue.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "Utils/system_log.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "tests/peer_process.hpp"
#include "tls_test_ca.hpp"

namespace zyvra {
namespace {

using namespace std::chrono_literals;
using tarvonic::testing::TempDir;
using tarvonic::testing::tx::PeerProcess;

// Waits for `done` with a bound, polling: the tests' events arrive on other threads.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline, so an event that lands during the last sleep still
  // counts. It runs on the test's thread while other threads write, so whatever it reads must be
  // locked or atomic.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The lines the util writes to the system log, recorded in place of the journal.
class RecordedLog {
 public:
  // The sink belongs to the class, not to an object, and it keeps a bare pointer to this recorder.
  // The recorder must therefore stay in place until its destructor clears the sink.
  RecordedLog() {
    SystemLog::setSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~RecordedLog() { SystemLog::setSink(nullptr); }

  // Returns a copy, so the searches below walk a snapshot and don't hold the lock while the util
  // goes on logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool hasPrefix(const std::string& prefix) const {
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records what the delegate hears, in order, with the queue each call ran on.
class RecordingDelegate : public WebSocketUtilDelegate {
 public:
  explicit RecordingDelegate(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}

  void websocketConnect(WebSocketUtil&) override { add("connect"); }
  void websocketDisconnect(WebSocketUtil&) override { add("disconnect"); }
  void websocketDidReceive(WebSocketUtil&, const std::string& text) override {
    add("text:" + text);
  }
  void websocketConnectError(WebSocketUtil&, const std::optional<std::error_code>& error) override {
    add("error:" + (error ? error->message() : std::string("none")));
  }
  void websocketBroadcast(WebSocketUtil&, const WebSocketBroadcastEvent& event) override {
    switch (event.kind) {
      case WebSocketBroadcastEvent::Kind::viabilityChanged:
        return add(std::string("viability:") + (event.flag ? "true" : "false"));
      case WebSocketBroadcastEvent::Kind::reconnectSuggested:
        return add(std::string("reconnect:") + (event.flag ? "true" : "false"));
      case WebSocketBroadcastEvent::Kind::cancelled:
        return add("cancelled");
    }
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Matches from the first character: "error:" finds errors with any message, and "connect"
  // doesn't count a "disconnect".
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  bool offQueue() const { return offQueue_; }

 private:
  // A single call off the queue sets the flag for good. Entries keep the order in which calls take
  // the mutex, which is the delivery order as long as they come from one serial queue.
  void add(std::string call) {
    if (!queue_->isCurrent()) offQueue_ = true;
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::shared_ptr<dispatch::Queue> queue_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::atomic<bool> offQueue_{false};
};

// The python websocket server of tests/peers, on 127.0.0.1.
class WsServer {
 public:
  // The counter grows with each start and gives every server its own port file, so after a restart
  // the wait can't be met by the old server's file. The event log has one name per directory:
  // servers started in the same test share its path.
  WsServer(const TempDir& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
           int port = 0)
      : portFile_(dir.path() / ("port-" + std::to_string(++starts_))), log_(dir.path() / "events") {
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", ZYVRA_WS_SERVER, "--cert", cert.string(),
                                 "--key", key.string(), "--port", std::to_string(port),
                                 "--port-file", portFile_.string(), "--log", log_.string()},
        (dir.path() / ("server-" + std::to_string(starts_) + ".out")).string());
    // The port is known once the server has written it. Without a file within 10 s port_ stays 0,
    // which the tests treat as a failed start.
    auto text = tarvonic::testing::tx::wait_for_file(portFile_, 10s);
    if (text) port_ = std::stoi(*text);
  }

  int port() const { return port_; }
  // Ends it at once, without close frames, as a crash would.
  void kill() {
    if (process_) process_->stop();
  }
  std::string url(const std::string& path = "/chat") const {
    return "wss://localhost:" + std::to_string(port_) + path;
  }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(tarvonic::testing::read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::size_t count(const std::string& event) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.value("event", "") == event;
    return n;
  }

 private:
  static inline int starts_ = 0;
  std::filesystem::path portFile_;
  std::filesystem::path log_;
  std::unique_ptr<PeerProcess> process_;
  int port_ = 0;
};

// Members are built in declaration order and destroyed in reverse: the certificates take their
// path from dir, so dir comes first, and the log sink is removed before the queue goes.
class WebSocketUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    delegate = std::make_shared<RecordingDelegate>(queue);
  }
  // The utils' last work, which lets them go, ends on the queue's thread while the test still
  // holds the queue: a queue let go on its own thread leaves that thread running past the test.
  void TearDown() override {
    // This relies on the test body having dropped its own pointers, which happens when its locals
    // go out of scope before TearDown runs. The list holds weak pointers and keeps no util alive.
    EXPECT_TRUE(eventually([&] {
      return std::all_of(made.begin(), made.end(), [](const auto& u) { return u.expired(); });
    })) << "a util outlived its test";
    // The empty job lines up behind the work already queued. On a serial queue its future is ready
    // only after the earlier jobs, with any references they hold, are done.
    EXPECT_EQ(queue->submit([] {}).wait_for(10s), std::future_status::ready);
  }

  std::shared_ptr<WebSocketUtil> makeUtil(const std::string& url,
                                          std::optional<WebSocketUtil::Headers> headers = {}) {
    auto util = WebSocketUtil::make(url, std::move(headers), queue);
    util->setDelegate(delegate);
    util->setTrustedCAFile(certificates.caCert);
    made.push_back(util);
    return util;
  }

  TempDir dir;
  testing::TestCertificates certificates{dir.path()};
  std::shared_ptr<dispatch::Queue> queue = dispatch::SerialQueue::make("websocket-test");
  RecordedLog log;
  std::shared_ptr<RecordingDelegate> delegate;
  std::vector<std::weak_ptr<WebSocketUtil>> made;
};

// Takes one connection through its whole life: opening with a custom header, an ignored second
// connect, a text and a binary reply, a clean close, and calls made after the close.
TEST_F(WebSocketUtilTest, TalksToAServer) {
  WsServer server(dir, certificates.serverCert, certificates.serverKey);
  ASSERT_GT(server.port(), 0) << "the websocket server did not start";
  auto util = makeUtil(server.url(), WebSocketUtil::Headers{{"X-Zyvra-Test", "forty-two"}});
  util->connect(5.0);
  ASSERT_TRUE(eventually([&] { return delegate->count("connect") == 1; }))
      << ::testing::PrintToString(delegate->calls());
  EXPECT_TRUE(util->isconnected());
  EXPECT_EQ(delegate->calls(), std::vector<std::string>{"connect"});
  EXPECT_TRUE(log.has("🚀 websocket connecting to url: " + server.url()));
  EXPECT_TRUE(log.hasPrefix("🚀 websocket is connected: "));
  // The server logs the opening once its handler runs, which may come after the client's event.
  ASSERT_TRUE(eventually([&] { return server.count("open") == 1; }));
  const auto open = server.events()[0];
  EXPECT_EQ(open["path"], "/chat");
  EXPECT_EQ(open["headers"].value("X-Zyvra-Test", ""), "forty-two");
  EXPECT_EQ(open["headers"].value("Host", ""), "localhost:" + std::to_string(server.port()));
  EXPECT_FALSE(open["headers"].contains("Sec-WebSocket-Extensions")) << "no compression";

  // A second connect while connected only logs.
  util->connect(5.0);
  EXPECT_TRUE(eventually(
      [&] { return log.has("🚀 websocket connect ignored: connection is already active"); }));

  // Atomic because the completion runs on another thread than the one that reads it here.
  std::atomic<bool> sent{false};
  util->send("hello", [&] { sent = true; });
  EXPECT_TRUE(eventually([&] { return delegate->count("text:echo:hello") == 1; }));
  EXPECT_TRUE(sent);
  EXPECT_TRUE(log.has("🚀 websocket send string: hello"));
  EXPECT_TRUE(log.has("🚀 websocket received text: echo:hello"));

  // Binary data only logs its size.
  util->send("binary");
  EXPECT_TRUE(eventually([&] { return log.has("🚀 websocket received binaryData: 3"); }));
  EXPECT_EQ(delegate->count("text:"), 1u);

  // With false the connection ends through the close handshake and arrives as a disconnect event;
  // true is the forced way, which ends as cancelled.
  util->disconnect(false);
  EXPECT_TRUE(eventually([&] { return delegate->count("disconnect") == 1; }));
  EXPECT_FALSE(util->isconnected());
  EXPECT_TRUE(log.has("🚀 websocket disconnect"));
  EXPECT_TRUE(log.has("🚀 websocket is disconnected:  with code: 1000"));
  EXPECT_TRUE(eventually([&] { return server.count("close") == 1; }));
  EXPECT_FALSE(util->autoPingEnabled());

  // The connection is gone, so the send and the ping below must be discarded without running their
  // completions; one that runs fails the test.
  util->send("late", [&] { ADD_FAILURE() << "a dropped message completed"; });
  EXPECT_TRUE(eventually(
      [&] { return log.has("🚀 websocket send message discard: socket is disconnected"); }));
  util->ping({}, [&] { ADD_FAILURE() << "a dropped ping completed"; });
  EXPECT_TRUE(
      eventually([&] { return log.has("🚀 websocket ping discard: socket not connected"); }));
  EXPECT_FALSE(delegate->offQueue()) << "a delegate call ran off the callback queue";
}

// With an interval of 0.1 s, three pings take about 0.3 s. The counts are lower bounds because the
// timer keeps running between the checks.
TEST_F(WebSocketUtilTest, PingsAfterAQuietPeriod) {
  WsServer server(dir, certificates.serverCert, certificates.serverKey);
  ASSERT_GT(server.port(), 0) << "the websocket server did not start";
  auto util = makeUtil(server.url());
  util->connect(5.0);
  ASSERT_TRUE(eventually([&] { return util->isconnected(); }));
  util->enableAutoPing(0.1);
  EXPECT_TRUE(eventually([&] { return server.count("ping") >= 3; }));
  EXPECT_GE(log.count("🚀 websocket ping sent"), 3u);
  EXPECT_EQ(util->pingInterval(), 0.1);

  // A disconnected event stops the timer; a send on the next connection does not restart it.
  util->disconnect(false);
  ASSERT_TRUE(eventually([&] { return delegate->count("disconnect") == 1; }));
  util->connect(5.0);
  ASSERT_TRUE(eventually([&] { return util->isconnected(); }));
  util->send("again");
  ASSERT_TRUE(eventually([&] { return delegate->count("text:echo:again") == 1; }));
  // Counted after the echo, when the new connection has proved to work. A timer still running at
  // 0.1 s would add about four pings in the following 400 ms.
  const auto pings = server.count("ping");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server.count("ping"), pings);
  util->disconnect(true);
}

TEST_F(WebSocketUtilTest, ReconnectsAfterTheServerComesBack) {
  auto server = std::make_unique<WsServer>(dir, certificates.serverCert, certificates.serverKey);
  // The util keeps its URL, so the replacement server has to listen on this same port.
  const int port = server->port();
  ASSERT_GT(port, 0) << "the websocket server did not start";
  auto util = makeUtil(server->url());
  util->setAutoReconnect(true);
  util->connect(2.0);
  ASSERT_TRUE(eventually([&] { return util->isconnected(); }));

  // Without a close frame the client's read fails, which is reported as an error and not as a
  // disconnect. Further attempts may fail on the dead port before the check runs, hence at least 1
  // and not exactly 1.
  server->kill();
  ASSERT_TRUE(eventually([&] { return delegate->count("error:") >= 1; }));
  EXPECT_FALSE(util->isconnected());
  EXPECT_TRUE(log.has("🚀 websocket schedule reconnector"));

  server = std::make_unique<WsServer>(dir, certificates.serverCert, certificates.serverKey, port);
  ASSERT_EQ(server->port(), port);
  // Attempts come every 3 s; the first after the restart connects.
  EXPECT_TRUE(eventually([&] { return delegate->count("connect") == 2; }, 15s))
      << ::testing::PrintToString(delegate->calls());
  EXPECT_TRUE(log.has("🚀 websocket is trying reconnnecting"));
  EXPECT_EQ(util->connectTimeout(), 2.0) << "attempts use the last connect's time-out";
  // Connected: the reconnect timer is paused.
  const auto attempts = log.count("🚀 websocket is trying reconnnecting");
  // Longer than the 3 s between attempts, so a timer still running would log at least one more.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(log.count("🚀 websocket is trying reconnnecting"), attempts);
  util->disconnect(true);
}

// Each refusal must happen in the TLS handshake. The websocket request goes out only after that
// has succeeded, so the server may not log an opening.
TEST_F(WebSocketUtilTest, RefusesUntrustedServers) {
  // The last two cases serve the same certificate and key and differ in how the URL names the
  // host, which exercises the client's name check and its address check.
  const struct {
    const char* what;
    std::string host;
    std::filesystem::path cert;
    std::filesystem::path key;
  } cases[] = {
      {"self-signed", "localhost", certificates.selfSignedCert, certificates.selfSignedKey},
      {"a certificate for another name", "localhost", certificates.otherNameCert,
       certificates.serverKey},
      {"an address the certificate lacks", "127.0.0.1", certificates.otherNameCert,
       certificates.serverKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A recorder per case keeps the count of 1 and the first entry free of what earlier cases left
    // behind.
    auto recorder = std::make_shared<RecordingDelegate>(queue);
    WsServer server(dir, c.cert, c.key);
    ASSERT_GT(server.port(), 0) << "the websocket server did not start";
    auto util = WebSocketUtil::make("wss://" + c.host + ":" + std::to_string(server.port()) + "/",
                                    std::nullopt, queue);
    util->setDelegate(recorder);
    util->setTrustedCAFile(certificates.caCert);
    util->connect(5.0);
    ASSERT_TRUE(eventually([&] { return recorder->count("error:") == 1; }));
    // Looking for the verification message keeps another failure, such as a refused connection,
    // from passing as a rejected certificate.
    EXPECT_NE(recorder->calls()[0].find("certificate verify failed"), std::string::npos)
        << recorder->calls()[0];
    EXPECT_EQ(recorder->count("connect"), 0u);
    EXPECT_FALSE(util->isconnected());
    EXPECT_EQ(server.count("open"), 0u);
  }
}

// An address in the URL is checked against the certificate's addresses; no SNI goes out.
TEST_F(WebSocketUtilTest, ConnectsByAddress) {
  WsServer server(dir, certificates.serverCert, certificates.serverKey);
  ASSERT_GT(server.port(), 0) << "the websocket server did not start";
  auto util = makeUtil("wss://127.0.0.1:" + std::to_string(server.port()) + "/by-address?k=v");
  util->connect(5.0);
  ASSERT_TRUE(eventually([&] { return delegate->count("connect") == 1; }))
      << ::testing::PrintToString(delegate->calls());
  ASSERT_TRUE(eventually([&] { return server.count("open") == 1; }));
  EXPECT_EQ(server.events()[0]["path"], "/by-address?k=v");
  // The query stays out of the log.
  EXPECT_TRUE(log.has("🚀 websocket connecting to url: wss://127.0.0.1:" +
                      std::to_string(server.port()) + "/by-address?…"));
  util->disconnect(true);
}

TEST_F(WebSocketUtilTest, ForcedDisconnectIsCancelled) {
  WsServer server(dir, certificates.serverCert, certificates.serverKey);
  ASSERT_GT(server.port(), 0) << "the websocket server did not start";
  auto util = makeUtil(server.url());
  util->connect(5.0);
  ASSERT_TRUE(eventually([&] { return util->isconnected(); }));
  util->disconnect(true);
  EXPECT_TRUE(eventually([&] { return delegate->count("cancelled") == 1; }));
  EXPECT_FALSE(util->isconnected());
  EXPECT_TRUE(log.has("🚀 websocket connect cancelled"));
  // Closing the socket also makes the pending read fail. The pause gives such a late event time to
  // show up, and the exact list then proves that cancelled was the only ending reported.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"connect", "cancelled"}));
}

TEST_F(WebSocketUtilTest, WithLoggingOffNothingIsWritten) {
  WsServer server(dir, certificates.serverCert, certificates.serverKey);
  ASSERT_GT(server.port(), 0) << "the websocket server did not start";
  auto util = makeUtil(server.url());
  EXPECT_FALSE(util->isconnected());
  EXPECT_TRUE(log.lines().empty()) << "a new util logs nothing";
  util->setEnableLogging(false);
  util->connect(5.0);
  ASSERT_TRUE(eventually([&] { return util->isconnected(); }));
  util->connect(5.0);
  util->send("hello");
  util->send("binary");
  util->ping({});
  // One text entry is expected from two sends, since the message "binary" is answered with binary
  // data.
  ASSERT_TRUE(eventually([&] { return delegate->count("text:") == 1; }));
  util->disconnect(false);
  ASSERT_TRUE(eventually([&] { return delegate->count("disconnect") == 1; }));
  util->send("dropped");
  util->didReceive(websocket_event::ViabilityChanged{true});
  util->didReceive(websocket_event::Error{});
  ASSERT_TRUE(eventually([&] { return delegate->count("error:") == 1; }));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// Events this platform has no source for, fed in as the client would deliver them.
TEST_F(WebSocketUtilTest, FedEvents) {
  auto util = makeUtil("wss://localhost:9/");
  util->didReceive(websocket_event::ViabilityChanged{true});
  util->didReceive(websocket_event::ReconnectSuggested{false});
  util->didReceive(websocket_event::Ping{});
  util->didReceive(websocket_event::Pong{});
  util->didReceive(websocket_event::PeerClosed{});
  util->didReceive(websocket_event::Cancelled{});
  util->didReceive(websocket_event::Error{std::make_error_code(std::errc::connection_reset)});
  ASSERT_TRUE(eventually([&] { return delegate->count("error:") == 1; }));
  // Seven events give four calls: Ping, Pong and PeerClosed reach neither the delegate nor the
  // log. The error was fed last, so waiting for it covers the six before it.
  EXPECT_EQ(delegate->calls(),
            (std::vector<std::string>{
                "viability:true", "reconnect:false", "cancelled",
                "error:" + std::make_error_code(std::errc::connection_reset).message()}));
  // The error line ends in the code's category and value: make_error_code(std::errc) uses the
  // generic category, and connection_reset is 104 on Linux.
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "🚀 websocket viability changed: true", "🚀 websocket reconnect suggested: false",
          "🚀 websocket connect cancelled",
          "🚀 websocket connect error: " +
              std::make_error_code(std::errc::connection_reset).message() + " (generic:104)"}));
  EXPECT_EQ(util->status(), WebSocketConnectionStatus::disconnected);
  // Without autoReconnect an error schedules nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(log.has("🚀 websocket schedule reconnector"));
}

TEST_F(WebSocketUtilTest, ConnectKeepsItsTimeoutForLaterAttempts) {
  auto util = makeUtil("wss://127.0.0.1:1/");  // nothing listens on port 1 of loopback
  // A refused connection fails at once, so the error comes long before the 8 s are over.
  util->connect(8.0);
  ASSERT_TRUE(eventually([&] { return delegate->count("error:") == 1; }));
  EXPECT_EQ(util->connectTimeout(), 8.0);
  // A reconnect suggestion connects again with the same time-out.
  util->didReceive(websocket_event::ReconnectSuggested{true});
  ASSERT_TRUE(eventually([&] { return delegate->count("error:") == 2; }));
  EXPECT_EQ(util->connectTimeout(), 8.0);
  // There are two connecting lines for one connect call: the second comes from the suggestion.
  EXPECT_EQ(log.count("🚀 websocket connecting to url: wss://127.0.0.1:1/"), 2u);
}

TEST_F(WebSocketUtilTest, AReleasedUtilsTimersDoNothing) {
  auto util = makeUtil("wss://localhost:9/");
  util->resetPingTimer();
  util->enableAutoPing(0.05);
  util->scheduleConnector();
  // Not connected: each ping tick only logs its discard.
  ASSERT_TRUE(
      eventually([&] { return log.count("🚀 websocket ping discard: socket not connected") >= 2; }));
  std::weak_ptr<WebSocketUtil> weak = util;
  // Let go while the ping timer runs and a reconnect is scheduled: the util can expire only if
  // neither timer owns it.
  util.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "a timer keeps the util alive";
  const auto lines = log.lines().size();
  // This covers six ping intervals of 0.05 s, in which a tick that outlived the util would log
  // again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.lines().size(), lines);
}

// Four threads send, ping and read the state at once while the ping timer fires every 0.01 s and
// one thread swaps the callback queue.
TEST_F(WebSocketUtilTest, CallsFromAnyThreadDoNotRace) {
  WsServer server(dir, certificates.serverCert, certificates.serverKey);
  ASSERT_GT(server.port(), 0) << "the websocket server did not start";
  auto util = makeUtil(server.url());
  util->setAutoReconnect(true);
  util->connect(5.0);
  ASSERT_TRUE(eventually([&] { return util->isconnected(); }));
  util->enableAutoPing(0.01);
  std::vector<std::thread> owners;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The references
    // stay valid because the threads are joined before the test ends.
    owners.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        util->send("m" + std::to_string(t) + "-" + std::to_string(i));
        util->ping({1, 2});
        (void)util->isconnected();
        // The queue changes once, amid the traffic. Replies may then reach the delegate on either
        // queue, so offQueue says nothing in this test.
        if (i == 10 && t == 0) util->setCallbackQueue(dispatch::SerialQueue::make("second"));
      }
    });
  }
  for (auto& owner : owners) owner.join();
  // 4 threads with 25 messages each make 100 echoes, and none may be lost across the change of
  // queue.
  EXPECT_TRUE(eventually([&] { return delegate->count("text:") == 100; }));
  util->disconnect(false);
  EXPECT_TRUE(eventually([&] { return !util->isconnected(); }));
}

}  // namespace
}  // namespace zyvra
