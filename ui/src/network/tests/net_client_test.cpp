#include "network/net_client.hpp"

#include <QTcpServer>

#include "network/dio_manager.hpp"
#include "network_test_support.hpp"

namespace appcore::network {
namespace {

using appcore::testing::attempt;
using appcore::testing::await;
using appcore::testing::BackendEnvironment;
using appcore::testing::BackendTest;
using appcore::testing::decryptedDumps;
using appcore::testing::readEvents;
using namespace std::chrono_literals;
using nlohmann::json;

class NetClientTest : public BackendTest {
 protected:
  NetClient& client() { return NetClient::instance(); }
  NetResponse get(const std::string& path, Options options = {}) {
    return await(client().get(api(path), std::move(options)));
  }
};

TEST_F(NetClientTest, AnyTwoHundredIsASuccessWithItsBody) {
  struct Case {
    int status;
    json body;
    std::optional<Json> data;
  };
  // An envelope that would sign the user out under a 401 is plain data under a 200: the status
  // decides, and the body's "success" is not consulted.
  const json refusalInside = {
      {"code", "ERR_TOKEN_EXPIRED"}, {"msg", "expired"}, {"success", false}};
  // Dumping and parsing again turns the test's json into the client's Json type, so the two can be
  // compared.
  const std::vector<Case> cases = {
      {200, refusalInside, Json::parse(refusalInside.dump())},
      {201, "plain text", Json("plain text")},
      {204, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    backend().script("/x", json::array({{{"status", c.status}, {"body", c.body}}}));
    const auto response = get("/x");
    EXPECT_TRUE(response.isSuccess());
    EXPECT_EQ(response.msg, "");
    EXPECT_EQ(response.data, c.data);
  }
  // Gives a wrongly sent event time to reach the file; without it the emptiness check could pass
  // too early.
  settleEvents();
  EXPECT_EQ(signOuts_, 0);
  EXPECT_TRUE(readEvents().empty());
}

TEST_F(NetClientTest, RefusalsYieldTheirCodeAndSomeSignOut) {
  struct Case {
    int status;
    std::string code;
    int signOuts;
    bool notice;
  };
  // The code decides about the sign-out, not the status: 401, 403 and 404 all occur with one. The
  // match is case-sensitive, so "err_token_expired" in lower case does nothing. Only the country
  // blacklist also raises the notice.
  const std::vector<Case> cases = {
      {401, "ERR_TOKEN_EXPIRED", 1, false},     {401, "BLACK_TOKEN", 1, false},
      {401, "ERR_INVALID_TOKEN", 1, false},     {401, "ERR_ABNORMAL_TOKEN", 1, false},
      {401, "ERR_TOKEN_NOT_EXIST", 1, false},   {403, "PWD_HAS_MODIFIED", 1, false},
      {404, "ERR_ACCOUNT_NOT_EXIST", 1, false}, {403, "ERR_COUNTRY_BLACKLIST", 1, true},
      {500, "err_token_expired", 0, false},     {400, "SOMETHING_ELSE", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // TearDown must come first: SetUp overwrites listener_, and an old listener left registered
    // would count each later sign-out a second time. The final SetUp is paired with the TearDown
    // that the test framework runs.
    TearDown();  // a fresh start for each case
    SetUp();
    const json body = {{"code", c.code}, {"msg", "refused: " + c.code}, {"success", false}};
    backend().script("/x", json::array({{{"status", c.status}, {"body", body}}}));
    const auto response = get("/x");
    EXPECT_EQ(response.code, c.code);
    EXPECT_EQ(response.msg, "refused: " + c.code);
    EXPECT_EQ(response.data, Json::parse(body.dump()));
    EXPECT_EQ(signOuts_, c.signOuts);
    const auto& dialogs = ScreenServices::recordedDialogs();
    // Stops the test here on a wrong count, because dialogs[0] below would be out of range on an
    // empty list.
    ASSERT_EQ(dialogs.size(), c.notice ? 1u : 0u);
    if (c.notice) {
      EXPECT_EQ(dialogs[0].view, "NotAvailableUseView");
      EXPECT_FALSE(dialogs[0].backDismiss);
      EXPECT_FALSE(dialogs[0].clickMaskDismiss);
    }
    settleEvents();
    const auto events = readEvents("network_error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["parameters"]["url"], api("/x"));
    EXPECT_EQ(events[0]["parameters"]["parameters"], "null");
    // The event carries the body as a string, so it is parsed before comparing and key order plays
    // no part.
    EXPECT_EQ(json::parse(events[0]["parameters"]["response"].get<std::string>()), body);
  }
}

TEST_F(NetClientTest, ARefusalWithoutTheEnvelopeGivesOnlyAMessage) {
  // The first three bodies each lack one of "code", "msg" and "success"; the last two are not
  // objects. Any of these is enough to drop both code and data, even when the body does hold a
  // code, as with ERR_X.
  const std::vector<json> bodies = {
      {{"msg", "no code"}, {"success", false}},
      {{"code", "ERR_X"}, {"success", false}},
      {{"code", "ERR_X"}, {"msg", "no success"}},
      json("not an object"),
      json::array({1, 2}),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    backend().script("/x", json::array({{{"status", 500}, {"body", body}}}));
    const auto response = get("/x");
    EXPECT_FALSE(response.code);
    EXPECT_FALSE(response.data);
    ASSERT_TRUE(response.msg);
    EXPECT_FALSE(response.msg->empty());
  }
  settleEvents();
  EXPECT_TRUE(readEvents().empty());
  EXPECT_EQ(signOuts_, 0);
}

TEST_F(NetClientTest, NewTokenReachesTheNextRequest) {
  signIn("tok-old");
  backend().script("/x", json::array({{{"body", json::object()},
                                       {"headers", json::array({{"New-Token", "tok-new"}})}}}));
  ASSERT_TRUE(get("/x", {{{"x-token", config::UserUtils::getToken()}}}).isSuccess());
  // The token from the header is already stored when the first call returns, so the next request
  // can read it at once.
  EXPECT_EQ(config::UserUtils::getToken(), "tok-new");
  get("/y", {{{"x-token", config::UserUtils::getToken()}}});
  const auto records = backend().records("/y");
  ASSERT_EQ(records.size(), 1u);
  bool found = false;
  // Should x-token occur more than once, the last one decides; if it is absent, found stays false.
  for (const auto& header : records[0]["headers"]) {
    if (header[0] == "x-token") found = header[1] == "tok-new";
  }
  EXPECT_TRUE(found) << records[0]["headers"].dump();
}

TEST_F(NetClientTest, ARepeatedNewTokenFailsTheCall) {
  signIn("tok-old");
  backend().script(
      "/x", json::array({{{"body", json::object()},
                          {"headers", json::array({{"New-Token", "a"}, {"New-Token", "b"}})}}}));
  const auto response = get("/x");
  EXPECT_FALSE(response.isSuccess());
  EXPECT_FALSE(response.code);
  // rfind with position 0 tests for a prefix: the message starts with networkError and gives the
  // detail on the next line.
  EXPECT_EQ(response.msg->rfind("networkError\n", 0), 0u) << *response.msg;
  EXPECT_NE(response.msg->find("more than once"), std::string::npos);
  // Neither "a" nor "b" is taken over; with two candidates the old token stays.
  EXPECT_EQ(config::UserUtils::getToken(), "tok-old");
}

TEST_F(NetClientTest, AStalledBodyTimesOut) {
  backend().script("/slow",
                   json::array({{{"body", {{"a", std::string(2000, 'x')}}}, {"stall", 3}}}));
  // The 300 ms limit runs out while the body is stalled, so a call whose answer has begun is still
  // bound by it.
  const auto response = await(client().post(api("/slow"), Body{}, {}, std::nullopt, 300ms));
  EXPECT_FALSE(response.code);
  EXPECT_EQ(response.msg, "networkError(timeOut)");
  settleEvents();
  const auto events = readEvents("network_error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["parameters"]["parameters"], "null");
  EXPECT_EQ(events[0]["parameters"]["response"], "networkError(timeOut)");
  // Nobody is signed in after SetUp, so the event has no e-mail to report.
  EXPECT_EQ(events[0]["parameters"]["email"], "unknown");
}

// A peer that takes the connection and never starts TLS: the connect time-out, by its name in the
// dump.
TEST_F(NetClientTest, ASilentPeerTimesOutInTheConnectPhase) {
  // Listening is enough for the system to complete the TCP connection; as no code here ever
  // answers, the TLS handshake cannot finish.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  const auto response =
      await(client().post("https://127.0.0.1:" + std::to_string(silent.serverPort()) + "/x", Body{},
                          {}, std::nullopt, 300ms));
  EXPECT_EQ(response.msg, "networkError(timeOut)");
  const auto dumps = decryptedDumps();
  // One dump for the request and one for the failure. The message is the same for every time-out,
  // so only the second dump shows which phase ran out.
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_NE(dumps[0].find("connectTimeout: 0:00:00.300000\n"), std::string::npos) << dumps[0];
  EXPECT_EQ(dumps[1].rfind("err: NetError [connectionTimeout]", 0), 0u) << dumps[1];
}

TEST_F(NetClientTest, ATimeoutAppliesToItsCallAlone) {
  backend().script("/slow", json::array({{{"body", {{"ok", true}}}, {"delay", 1}, {"times", 0}}}));
  // Both calls are under way together against the same delayed path. The delay outlasts 200 ms but
  // not the default limit of ten seconds, so a limit leaking from the first call into the shared
  // client would fail the second.
  auto shortCall = client().post(api("/slow"), Body{}, {}, std::nullopt, 200ms);
  auto defaultCall = client().post(api("/slow"));
  const auto shortAnswer = await(std::move(shortCall));
  const auto defaultAnswer = await(std::move(defaultCall));
  EXPECT_EQ(shortAnswer.msg, "networkError(timeOut)");
  EXPECT_TRUE(defaultAnswer.isSuccess()) << defaultAnswer.msg.value_or("");
}

TEST_F(NetClientTest, TransportFailuresNameTheirKind) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  // Port 0 lets the system pick a free port. Once the probe is closed nothing listens there, so a
  // connection to it is refused.
  const auto closedPort = probe.serverPort();
  probe.close();

  // A second authority, made in its own folder, did not sign the back end's certificate, so
  // verification fails although the server itself is in order.
  const auto strangerCa =
      appcore::testing::BackendPeer::makeCa(BackendEnvironment::backend().folder() / "stranger");
  DioManager untrusting(strangerCa.string());
  NetClient stranger(untrusting);
  const auto unknownCa = await(stranger.get(api("/getIpInfo")));
  // The brackets here and in the connectionError message are full-width characters, while the
  // time-out message uses ASCII ones. Texts compared with these must keep the difference.
  EXPECT_EQ(unknownCa.msg, "networkError（badCertificate）");
  EXPECT_FALSE(unknownCa.code);

  const auto refused =
      await(client().get("https://127.0.0.1:" + std::to_string(closedPort) + "/x"));
  EXPECT_EQ(refused.msg, "networkError（connectionError）");

  const auto notAUrl = await(client().get("not a url"));
  EXPECT_EQ(notAUrl.msg, "networkError");
  // A CA file that holds nothing is no reason to trust less or more: every call fails.
  DioManager misconfigured("/nonexistent/ca.pem");
  NetClient broken(misconfigured);
  EXPECT_EQ(await(broken.get(api("/getIpInfo"))).msg, "networkError");
  EXPECT_NE(decryptedDumps().back().find("holds no certificate"), std::string::npos);
  // Both failed calls to this path broke off before an HTTP request went out, so the back end
  // recorded none.
  EXPECT_TRUE(backend().records("/getIpInfo").empty());
  settleEvents();
  // One event for each failure: unknown authority, refused connection, malformed URL and empty CA
  // file.
  EXPECT_EQ(readEvents("network_error").size(), 4u);
}

TEST_F(NetClientTest, MultipartAndDeleteBodiesArriveIntact) {
  backend().script("/ticket", json::array({{{"body", json::object()}}}));
  backend().script("/devices", json::array({{{"body", json::object()}}}));
  // The explicit length keeps what follows the embedded zero byte; built from the bare literal,
  // the string would end there and the test would miss truncation.
  const std::string image("\x89PNG\r\n\x1a\n\0\xff binary", 18);
  FormData form{{{"content", "it does not connect"}, {"type", "1"}},
                {{"files", "shot.png", "image/png", image}}};
  ASSERT_TRUE(await(client().post(api("/ticket"), form, {}, std::nullopt, 60s)).isSuccess());
  const auto posted = backend().records("/ticket").at(0);
  // The two text fields come first and the file last, which makes the file parts[2].
  ASSERT_EQ(posted["parts"].size(), 3u);
  EXPECT_EQ(posted["parts"][0]["name"], "content");
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(posted["parts"][0]["data_b64"])),
            "it does not connect");
  EXPECT_EQ(posted["parts"][2]["filename"], "shot.png");
  EXPECT_EQ(posted["parts"][2]["content_type"], "image/png");
  // The record holds part data in base64, since raw image bytes are not valid JSON text.
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(posted["parts"][2]["data_b64"])),
            QByteArray(image.data(), static_cast<qsizetype>(image.size())));

  const std::string body = R"({"flag":"xtoken","deviceIds":[7,8]})";
  ASSERT_TRUE(await(client().del(api("/devices"), body)).isSuccess());
  const auto deleted = backend().records("/devices").at(0);
  EXPECT_EQ(deleted["method"], "DELETE");
  // Compared as text, not as parsed JSON, so reordered keys or changed spacing would fail too.
  EXPECT_EQ(deleted["body"], body);
}

TEST_F(NetClientTest, QueryAndHeadersGoOutAsGiven) {
  // The space, the ampersand and the non-ASCII letter all need percent-encoding; a bare "&" would
  // split "a b&c" into two parameters.
  ASSERT_TRUE(await(client().get(api("/getIpInfo"), {{{"x-token", "t"}}},
                                 TextPairs{{"deviceCode", "a b&c"}, {"platform", "é"}}))
                  .isSuccess());
  const auto record = backend().records("/getIpInfo").at(0);
  EXPECT_EQ(record["query"], json({{"deviceCode", "a b&c"}, {"platform", "é"}}));
  std::map<std::string, std::string> headers;
  for (const auto& header : record["headers"]) headers[header[0]] = header[1];
  EXPECT_EQ(headers["x-token"], "t");
  // The call passed only x-token, so the client added this header itself from the current locale.
  EXPECT_EQ(headers["accept-language"], ScreenServices::current().currentLocale());
  EXPECT_EQ(await(client().getResponseCode(api("/getIpInfo"))), 200);
  EXPECT_EQ(await(client().getResponseCode(api("/nowhere"))), 404);
  // Without any answer there is no status to give, and the result is -1; a 404 is still returned
  // as a status.
  EXPECT_EQ(await(client().getResponseCode("https://127.0.0.1:1/")), -1);
}

TEST_F(NetClientTest, DumpsAreEncryptedWithSecretsMasked) {
  backend().script(
      "/login", json::array({{{"body", {{"data", {{"token", "tok-1234"}, {"newToken", "n-12"}}}}},
                              {"headers", json::array({{"New-Token", "tok-99"}})}}}));
  const std::string body = R"({"email":"a@b","password":"secret-pw","nested":{"oldPwd":"x1"}})";
  ASSERT_TRUE(await(client().post(api("/login"), body, {{{"x-token", "tok-abc"}}})).isSuccess());
  const auto dumps = decryptedDumps();
  ASSERT_EQ(dumps.size(), 2u);
  const std::string& request = dumps[0];
  // Each expected line is searched for on its own, so their order is not checked. A mask gives the
  // length of the hidden value: "tok-abc" becomes <masked:7> and "secret-pw" <masked:9>, and the
  // nested oldPwd is masked as well.
  for (
      const std::string& line : std::vector<std::string>{
          "*** Request ***\n", "uri: " + api("/login") + "\n", "method: POST\n",
          "connectTimeout: 0:00:10.000000\n", "sendTimeout: 0:00:10.000000\n",
          "receiveTimeout: 0:00:10.000000\n",
          "headers: {x-token: <masked:7>, accept-language: " +
              ScreenServices::current().currentLocale() + "}\n",
          std::string(
              R"(data: {"email":"a@b","password":"<masked:9>","nested":{"oldPwd":"<masked:2>"}})") +
              "\n"}) {
    EXPECT_NE(request.find(line), std::string::npos) << line << "\n--- in ---\n" << request;
  }
  // The date differs on every run, so only its shape is matched.
  EXPECT_TRUE(std::regex_search(request, std::regex("requestDate: \\d{13}\n")));
  const std::string& response = dumps[1];
  for (const std::string& line : std::vector<std::string>{
           "*** Response ***\n", "statusCode: 200\n", "New-Token: <masked:6>",
           R"(Response Text:{"data":{"newToken":"<masked:4>","token":"<masked:8>"}})"}) {
    EXPECT_NE(response.find(line), std::string::npos) << line << "\n--- in ---\n" << response;
  }
  // The lines above show that masks are present; this makes sure that no secret also slipped
  // through elsewhere in either dump.
  for (const auto& dump : dumps) {
    for (const char* secret : {"secret-pw", "tok-abc", "tok-1234", "tok-99", "n-12"}) {
      EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(NetClientTest, AFailureDumpHasOnlyTheErrorAndTheLookup) {
  backend().script(
      "/x", json::array(
                {{{"status", 401}, {"body", {{"code", "E"}, {"msg", "m"}, {"success", false}}}}}));
  get("/x");
  const auto dumps = decryptedDumps();
  ASSERT_EQ(dumps.size(), 2u);
  // An exact comparison, so that the refusal's body, or anything else added to the dump, would
  // fail the test.
  EXPECT_EQ(dumps[1],
            "err: NetError [badResponse]: the answer has the status 401\nlookup:[127.0.0.1]\n");
}

TEST_F(NetClientTest, TheRequestDumpIsLoggedBeforeTheRequestLeaves) {
  backend().script("/slow", json::array({{{"body", json::object()}, {"delay", 1}}}));
  auto call = client().get(api("/slow"));
  // The task ran up to its first wait: the request dump is on disk, no answer yet.
  auto dumps = decryptedDumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].rfind("*** Request ***\nuri: " + api("/slow"), 0), 0u);
  EXPECT_TRUE(await(std::move(call)).isSuccess());
  EXPECT_EQ(decryptedDumps().size(), 2u);
}

}  // namespace
}  // namespace appcore::network
