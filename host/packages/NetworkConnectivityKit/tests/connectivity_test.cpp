/*
 * Runs real checks against a local server whose routes answer, redirect, delay or hang, and
 * compares the result with the requests and connections the server counted. check() turns the
 * asynchronous call into a waiting one and takes its measurements inside the completion. Each
 * fixture test has a server of its own, so its counts start afresh. Other tests look at method
 * equality and status validations without any network. The last pair runs the built-in pages
 * inside a private namespace, where a hosts file points their names at loopback.
 */
#include "NetworkConnectivityKit/connectivity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "probe_server.hpp"
#include "test_namespace.hpp"

namespace zyvra::network_connectivity_kit {
namespace {

using namespace std::chrono_literals;
using testing::ProbeServer;
using Clock = std::chrono::steady_clock;

// Longer than any check may take: probes give up after 3 s.
constexpr auto kCheckLimit = 15s;

// `took` ends where the completion begins, so the wait in openHangs() isn't part of it.
// `openHangsAtCompletion` stays -1 when no server was given.
struct Outcome {
  bool reachable = false;
  Clock::duration took{};
  int openHangsAtCompletion = -1;
};

// Runs a check and waits for its completion; `server` is asked, from inside the completion,
// which hanging connections are still open.
std::optional<Outcome> check(const ConnectivityMethods& methods, const ProbeServer* server) {
  // std::function needs a copyable callable and a promise can only be moved, hence the shared
  // pointer. It also keeps the promise alive for a completion that comes after check() has given
  // up.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  auto start = Clock::now();
  auto handle = checkConnectivity(methods, [promise, server, start](bool reachable) {
    Outcome outcome{reachable, Clock::now() - start};
    if (server) outcome.openHangsAtCompletion = server->openHangs(200ms);
    promise->set_value(outcome);
  });
  if (future.wait_for(kCheckLimit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

ConnectivityMethod at(
    const ProbeServer& server, const std::string& path,
    const ConnectivityValidation& validation = ConnectivityValidation::generate204Validation()) {
  return ConnectivityMethod::custom(server.url(path), validation);
}

class ConnectivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    server.route("/204", ProbeServer::Route::answer(204));
    server.route("/200", ProbeServer::Route::answer(200, "<html>Success</html>"));
    server.route("/redirect", ProbeServer::Route::redirect("/200"));
    server.route("/hang", ProbeServer::Route::hanging());
    // A set holds one method per URL, so two hanging probes need two paths.
    server.route("/hang2", ProbeServer::Route::hanging());
    // Late enough for the other probes of its check to be in flight.
    server.route("/fast204", ProbeServer::Route::after(500ms, 204));
    // Past the probes' limit of 3000 ms by 200 ms: the 204 is right but comes too late.
    server.route("/slow", ProbeServer::Route::after(3200ms, 204));
  }
  ProbeServer server;
};

TEST_F(ConnectivityTest, EmptySetIsFalseWithoutARequest) {
  auto outcome = check({}, nullptr);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->reachable);
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(ConnectivityTest, OneMemberIsOneRequest) {
  auto outcome = check({at(server, "/204")}, nullptr);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->reachable);
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(ConnectivityTest, EachAnswerJudged) {
  auto is200 = ConnectivityValidation::generate200Validation();
  // /slow and the closed port fail in the transfer; /missing transfers well and fails by its
  // status. The redirect row passes only if the last answer is the one judged.
  struct Case {
    const char* what;
    ConnectivityMethod method;
    bool reachable;
  } cases[] = {
      {"204 to a 204 check", at(server, "/204"), true},
      {"200 to a 204 check (a portal's page)", at(server, "/200"), false},
      {"200 to a 200 check", at(server, "/200", is200), true},
      {"200 at the end of a redirect", at(server, "/redirect", is200), true},
      {"404", at(server, "/missing", is200), false},
      {"an answer after 3.2 s", at(server, "/slow"), false},
      {"nobody listening", ConnectivityMethod::custom("http://127.0.0.1:1/", is200), false},
  };
  for (const auto& c : cases) {
    auto outcome = check({c.method}, nullptr);
    ASSERT_TRUE(outcome) << c.what;
    EXPECT_EQ(outcome->reachable, c.reachable) << c.what;
  }
}

TEST_F(ConnectivityTest, TextsThatAreNoProbeURLSendNothing) {
  // This validation accepts any answer, so a false result must mean that no answer was judged at
  // all.
  auto yes = ConnectivityValidation::validation([](auto&, auto&, auto&) { return true; });
  for (std::string url :
       {"not a url", "127.0.0.1/204", "ftp://127.0.0.1/", "http://", "file:///etc/hosts", ""}) {
    auto outcome = check({ConnectivityMethod::custom(url, yes)}, nullptr);
    ASSERT_TRUE(outcome) << url;
    EXPECT_FALSE(outcome->reachable) << url;
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(ConnectivityTest, ACustomCheckSeesTheFinalAnswer) {
  std::string seenURL;
  HTTPURLResponse seen;
  std::string body;
  auto validation = ConnectivityValidation::validation([&](const std::string& url,
                                                           const HTTPURLResponse& response,
                                                           const std::vector<std::uint8_t>& bytes) {
    seenURL = url;
    seen = response;
    body.assign(bytes.begin(), bytes.end());
    return body.find("Success") != std::string::npos;
  });
  // The captured locals are written on the pool thread; check() waits for the completion, so they
  // are settled when it returns a value.
  auto outcome = check({at(server, "/redirect", validation)}, nullptr);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->reachable);
  EXPECT_EQ(seenURL, server.url("/200"));
  EXPECT_EQ(seen.statusCode, 200);
  EXPECT_EQ(body, "<html>Success</html>");
  bool sawProbeHeader = false;
  // The value has to be /200: a header left over from the redirect must not pass for the final
  // answer's.
  for (auto& [name, value] : seen.headers) sawProbeHeader |= name == "X-Probe" && value == "/200";
  EXPECT_TRUE(sawProbeHeader);
}

TEST_F(ConnectivityTest, AFastSuccessEndsTheHangingProbesBeforeTheCompletion) {
  // /fast204 answers after 500 ms, time enough for both hanging requests to arrive. Its success
  // should end the check there, with the other two connections closed.
  auto outcome =
      check({at(server, "/hang"), at(server, "/fast204"), at(server, "/hang2")}, &server);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->reachable);
  // Before the probes' own 3 s limit: the success ended the wait.
  EXPECT_LT(outcome->took, 3s);
  // Two hangs seen means both connections were really opened, so 0 still open below means they
  // were closed.
  EXPECT_EQ(server.hangs(), 2);
  EXPECT_EQ(outcome->openHangsAtCompletion, 0);
}

TEST_F(ConnectivityTest, ProxyVariablesOfTheEnvironmentAreNotUsed) {
  ProbeServer proxy;
  ASSERT_TRUE(proxy.ok());
  // Answers 200 on the same path, so a probe sent through the proxy would fail the 204 check as
  // well as be counted.
  proxy.route("/204", ProbeServer::Route::answer(200));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, proxy.url("").c_str(), 1);
  }
  auto outcome = check({at(server, "/204")}, nullptr);
  // Unset before the first assertion on the outcome, which could return early and leave the
  // variables to later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->reachable);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(proxy.requests(), 0);
}

TEST_F(ConnectivityTest, AllFailingIsFalse) {
  // /200 is judged false at once, but the result waits for /hang to reach its 3 s limit, as that
  // probe might still have succeeded.
  auto outcome = check({at(server, "/200"), at(server, "/hang")}, &server);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->reachable);
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(ConnectivityTest, CancelEndsTheProbesInFlight) {
  auto promise = std::make_shared<std::promise<std::pair<bool, int>>>();
  auto future = promise->get_future();
  auto* probeServer = &server;
  auto handle = checkConnectivity({at(server, "/hang"), at(server, "/hang2")},
                                  [promise, probeServer](bool reachable) {
                                    promise->set_value({reachable, probeServer->openHangs(200ms)});
                                  });
  // Waits at most 2 s, under the probes' 3 s limit, so that cancel() finds both still in flight.
  for (auto until = Clock::now() + 2s; server.hangs() < 2 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.hangs(), 2);
  auto cancelled = Clock::now();
  handle->cancel();
  ASSERT_EQ(future.wait_for(kCheckLimit), std::future_status::ready);
  // Requests that arrived promptly have nearly 3 s left, so an end within 2 s comes from cancel()
  // and not from their own limit.
  EXPECT_LT(Clock::now() - cancelled, 2s);
  auto [reachable, open] = future.get();
  EXPECT_FALSE(reachable);
  EXPECT_EQ(open, 0);
}

TEST(ConnectivityMethodTest, IdentityIsTheURL) {
  auto always = ConnectivityValidation::validation([](auto&, auto&, auto&) { return true; });
  auto never = ConnectivityValidation::validation([](auto&, auto&, auto&) { return false; });
  auto captive = ConnectivityMethod::custom("http://captive.apple.com/hotspot-detect.html", never);
  EXPECT_EQ(captive, ConnectivityMethod::appleCaptive());
  // Equal methods must hash alike, or the set below could keep both.
  EXPECT_EQ(std::hash<ConnectivityMethod>{}(captive),
            std::hash<ConnectivityMethod>{}(ConnectivityMethod::appleCaptive()));
  ConnectivityMethods set{ConnectivityMethod::appleCaptive(), captive};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(ConnectivityMethod::custom("http://a.test/", always),
            ConnectivityMethod::custom("http://a.test/", never));
  ConnectivityMethods builtIns{
      ConnectivityMethod::appleCaptive(),  ConnectivityMethod::appleLibrary(),
      ConnectivityMethod::googleGstatic(), ConnectivityMethod::cloudflare(),
      ConnectivityMethod::vivoWifi(),      ConnectivityMethod::miuiConnect()};
  EXPECT_EQ(builtIns.size(), 6u);
}

TEST(ConnectivityValidationTest, StatusValidations) {
  HTTPURLResponse response{"http://a.test/", 204, {}};
  EXPECT_TRUE(ConnectivityValidation::generate204Validation()("u", response, {}));
  EXPECT_FALSE(ConnectivityValidation::generate200Validation()("u", response, {}));
  EXPECT_TRUE(ConnectivityValidation(204L)("u", response, {}));
  EXPECT_EQ(&ConnectivityValidation::generate204Validation(),
            &ConnectivityValidation::generate204Validation());
}

// The built-in pages, their names mapped to this namespace's loopback by its own hosts file.
TEST(ConnectivityBuiltInTest, ThroughTheHostsFile) {
  if (auto why = network_kit::testing::whyNoTestNamespace(); !why.empty()) GTEST_SKIP() << why;
  EXPECT_TRUE(network_kit::testing::passesInPrivateNetworkAndMounts(
      "ConnectivityBuiltInTest.DISABLED_Inside"));
}

TEST(ConnectivityBuiltInTest, DISABLED_Inside) {
  // Outside a namespace the test stops here, before it mounts over files in /etc.
  ASSERT_TRUE(network_kit::testing::insideTestNamespace());
  std::string log;
  // Limits name lookup to the hosts file, so no DNS server is asked.
  ASSERT_TRUE(network_kit::testing::bindOverFile("hosts: files\n", "/etc/nsswitch.conf", &log))
      << log;
  ASSERT_TRUE(network_kit::testing::bindOverFile(
      "127.0.0.1 localhost captive.apple.com www.apple.com connectivitycheck.gstatic.com "
      "cp.cloudflare.com wifi.vivo.com.cn connect.rom.miui.com\n",
      "/etc/hosts", &log))
      << log;
  // A new network namespace starts with its loopback down.
  ASSERT_TRUE(network_kit::testing::run({"ip", "link", "set", "lo", "up"}, &log)) << log;
  // The built-in URLs name no port, so the server must have 80.
  ProbeServer server(80);
  ASSERT_TRUE(server.ok());
  server.route("/hotspot-detect.html", ProbeServer::Route::answer(200, "<HTML>Success</HTML>"));
  server.route("/library/test/success.html",
               ProbeServer::Route::answer(200, "<HTML>Success</HTML>"));
  // Four of the six built-in URLs share this path, so one route serves them all.
  server.route("/generate_204", ProbeServer::Route::answer(204));

  std::vector<ConnectivityMethod> builtIns = {
      ConnectivityMethod::appleCaptive(),  ConnectivityMethod::appleLibrary(),
      ConnectivityMethod::googleGstatic(), ConnectivityMethod::cloudflare(),
      ConnectivityMethod::vivoWifi(),      ConnectivityMethod::miuiConnect()};
  for (const auto& method : builtIns) {
    auto outcome = check({method}, nullptr);
    ASSERT_TRUE(outcome) << method.url();
    EXPECT_TRUE(outcome->reachable) << method.url();
  }
  // A portal answering everything with 200 fails the 204 pages; 204 fails the Apple pages.
  server.route("/generate_204", ProbeServer::Route::answer(200, "<html>Log in</html>"));
  server.route("/hotspot-detect.html", ProbeServer::Route::answer(204));
  for (const auto& method : builtIns) {
    auto outcome = check({method}, nullptr);
    ASSERT_TRUE(outcome) << method.url();
    // Only the library page still gets the status it wants: its route keeps answering 200.
    EXPECT_EQ(outcome->reachable, method.kind() == ConnectivityMethod::Kind::appleLibrary)
        << method.url();
  }
  auto wake = check({ConnectivityMethod::appleCaptive(), ConnectivityMethod::googleGstatic(),
                     ConnectivityMethod::vivoWifi()},
                    nullptr);
  ASSERT_TRUE(wake);
  EXPECT_FALSE(wake->reachable);
  // Each probe is one request: 6 in the first round, 6 in the second and 3 in the last check.
  EXPECT_EQ(server.requests(), 15);
}

}  // namespace
}  // namespace zyvra::network_connectivity_kit
