#include "network/ip_info/ip_info.hpp"

#include <QDeadlineTimer>
#include <QThread>

#include "calls_test_support.hpp"
#include "network/request/ip_info_api.hpp"

namespace appcore::network {
namespace {

using appcore::testing::CallsTest;
using ip_info::IpInfoCloudFlareEntity;
using ip_info::IpInfoEntity;
using ip_info::IpInfoSource;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kTrace = "/cdn-cgi/trace";
const std::string kCheckPoint = "/kestrom/api/zClient/exception/checkPoint";

json serverAnswer(int status, json body = {{"request", "203.0.113.9"}, {"country_code", "DE"}}) {
  return {{"status", status}, {"body", std::move(body)}};
}

class IpInfoTest : public CallsTest {
 protected:
  IpInfoAPi api() {
    return IpInfoAPi(ip_info::IpInfoOrigins{backend().origin(), origin("trace_port"),
                                            backend().caFile().string(), 500ms});
  }
  // The coroutine works on its object, so `a` has to stay alive until drive() returns. The events
  // are settled afterwards because reports are sent without being awaited.
  std::optional<IpInfoEntity> lookup(std::vector<std::chrono::milliseconds>* waits = nullptr) {
    auto a = api();
    auto result = drive(a.getIpInfoAsync(), waits);
    settleEvents();
    return result;
  }
  // The reasons of the exception reports that arrived, once `expected` of them have (the reports
  // go out unawaited), or after 10 s.
  std::vector<std::string> reportReasons(std::size_t expected) {
    // This deadline runs on real time and not on the fake clock, since the reports travel over a
    // real connection. An expected count of 0 ends the loop at once; surplus reports that have
    // arrived are returned too and make the comparison fail.
    QDeadlineTimer deadline(10000);
    while (backend().records(kCheckPoint).size() < expected && !deadline.hasExpired()) {
      settleEvents();
      QThread::msleep(10);
    }
    std::vector<std::string> reasons;
    for (const auto& record : backend().records(kCheckPoint)) {
      const auto body = json::parse(record["body"].get<std::string>());
      // The reason sits in JSON text inside the JSON body, so it takes two parses to reach it.
      reasons.push_back(json::parse(body["exception"]["contentStr"].get<std::string>())["reason"]);
    }
    return reasons;
  }
  static std::optional<IpInfoEntity> stored() { return IpInfoAPi::getLocalIpInfo(); }
};

TEST_F(IpInfoTest, SourcesInTurnWithTheirRetriesAndReports) {
  const json trace = {{"status", 200}, {"body", "ip=198.51.100.4\nloc=NL\n"}};
  struct Case {
    std::string name;
    std::vector<json> server;
    std::size_t serverRequests;
    std::vector<std::chrono::milliseconds> waits;
    IpInfoEntity result;
    std::vector<std::string> reasons;
  };
  const IpInfoEntity fromServer{"203.0.113.9", "DE", IpInfoSource::server()};
  const IpInfoEntity fromTrace{"198.51.100.4", "NL", IpInfoSource::cloudflare()};
  // Just the 503 is repeated, at most three times, with waits that grow by half: 500, 750 and 1125
  // ms. A fourth 503 moves on to the trace. A 500, a body without country_code and a body that is
  // not JSON do so after the first request.
  const std::vector<Case> cases = {
      {"503 three times",
       {serverAnswer(503), serverAnswer(503), serverAnswer(503), serverAnswer(200)},
       4,
       {500ms, 750ms, 1125ms},
       fromServer,
       {}},
      {"503 four times",
       {serverAnswer(503), serverAnswer(503), serverAnswer(503), serverAnswer(503)},
       4,
       {500ms, 750ms, 1125ms},
       fromTrace,
       {"fallback to cloudFlare"}},
      {"no country_code",
       {serverAnswer(200, {{"request", "203.0.113.9"}})},
       1,
       {},
       fromTrace,
       {"fallback to cloudFlare"}},
      {"500", {serverAnswer(500)}, 1, {}, fromTrace, {"fallback to cloudFlare"}},
      {"not JSON", {serverAnswer(200, "<html>")}, 1, {}, fromTrace, {"fallback to cloudFlare"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend().unscript();
    backend().clearRecords();
    // Without this, an answer stored by the previous case could pass for one stored by this case.
    config::LocalStorage::remove(config::StorageKeys::ipInfo);
    backend().script("/getIpInfo", c.server);
    backend().script(kTrace, json::array({trace}));
    std::vector<std::chrono::milliseconds> waits;
    const auto result = lookup(&waits);
    EXPECT_EQ(backend().records("/getIpInfo").size(), c.serverRequests);
    // drive() moves the clock in 5 ms steps, and all three waits are multiples of 5 (1125 is 225
    // steps), so they can be compared exactly.
    EXPECT_EQ(waits, c.waits);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(stored(), c.result);
    EXPECT_EQ(reportReasons(c.reasons.size()), c.reasons);
    EXPECT_TRUE(toasts().empty());
  }
  // These are the records of the last case, as each pass clears the earlier ones. The lookup sends
  // an empty x-token and no query.
  const auto request = backend().records("/getIpInfo").back();
  EXPECT_EQ(appcore::testing::header(request, "x-token"), "");
  EXPECT_EQ(request["target"], "/getIpInfo");
}

TEST_F(IpInfoTest, BothSourcesFailingFallBackToTheCache) {
  backend().script("/getIpInfo", json::array({{{"status", 500}, {"times", 0}}}));
  backend().script(kTrace, json::array({{{"status", 502}, {"times", 0}}}));

  // With nothing stored the result is empty, a toast appears and the report says "null". The
  // failure must not write an entry either.
  EXPECT_FALSE(lookup());
  EXPECT_EQ(toasts(), std::vector<std::string>{"networkDataIsNull"});
  EXPECT_EQ(reportReasons(1), std::vector<std::string>{"fallback to localCache(null)"});
  EXPECT_FALSE(stored());

  const IpInfoEntity earlier{"192.0.2.7", "FR", IpInfoSource::cloudflare()};
  config::LocalStorage::setString(config::StorageKeys::ipInfo, earlier.toJson().dump());
  // Fixes the stored text, key order included: the source is an object with a name and not a bare
  // string.
  EXPECT_EQ(config::LocalStorage::getString(config::StorageKeys::ipInfo),
            R"({"outIp":"192.0.2.7","countryCode":"FR","ipInfoSource":{"name":"cloudflare"}})");
  backend().clearRecords();
  ScreenServices::reset();
  // The stored entry comes back unchanged, with its old source, and no toast appears because the
  // caller does get an answer.
  EXPECT_EQ(lookup(), earlier);
  EXPECT_TRUE(toasts().empty());
  EXPECT_EQ(reportReasons(1), std::vector<std::string>{"fallback to localCache(exist)"});
}

TEST_F(IpInfoTest, ACorruptCacheIsLoggedAndCountsAsNone) {
  // Three kinds of damage: text that is no JSON, an entry without its source, and an address that
  // is a number.
  for (const std::string text : {"{not json", R"({"outIp":"1.2.3.4","countryCode":"FR"})",
                                 R"({"outIp":1,"countryCode":"FR","ipInfoSource":{"name":"x"}})"}) {
    SCOPED_TRACE(text);
    // The log is emptied first so that the single line found below must come from this read.
    global::LoggerManager::instance().clearOperationLogs();
    config::LocalStorage::setString(config::StorageKeys::ipInfo, text);
    EXPECT_FALSE(stored());
    const auto lines = global::LoggerManager::instance().readOperationLogs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("getIpInfo from local cache error: "), std::string::npos);
  }
}

// The main source accepts the request but holds back its answer, so the lookup has to give up on
// it and go on to the trace.
TEST_F(IpInfoTest, AStalledSourceEndsWithinItsBound) {
  backend().script(
      "/getIpInfo",
      json::array({{{"body", {{"request", "x"}, {"country_code", "DE"}}}, {"stall", 5}}}));
  backend().script(kTrace, json::array({{{"body", "ip=198.51.100.4\nloc=NL\n"}}}));
  const auto result = lookup();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ipInfoSource, IpInfoSource::cloudflare());
  EXPECT_EQ(backend().records("/getIpInfo").size(), 1u);  // a transport error is not repeated
}

TEST(IpInfoTrace, LinesWithOneEqualsSignAddTheirPair) {
  // A line counts when cutting it at "=" gives exactly two pieces: "uag=a=b" gives three,
  // "noequals" and the blank line give one. Keys that never appear stay empty strings.
  const auto entity = IpInfoCloudFlareEntity::fromString(
      "fl=1\nuag=a=b\nloc=DE\nip= 10.0.0.1 \nloc=NL\nnoequals\n\nts=1");
  EXPECT_EQ(entity.fl, "1");
  EXPECT_EQ(entity.uag, "");           // two equals signs: skipped
  EXPECT_EQ(entity.loc, "NL");         // the later line wins
  EXPECT_EQ(entity.ip, " 10.0.0.1 ");  // not trimmed
  EXPECT_EQ(entity.ts, "1");
  EXPECT_EQ(entity.kex, "");
  EXPECT_EQ(IpInfoCloudFlareEntity::fromString("").ip, "");
}

TEST(IpInfoSources, EqualByNameAndKeysInOrder) {
  EXPECT_EQ(IpInfoSource::fromJson(json::parse(R"({"name":"server"})")), IpInfoSource::server());
  EXPECT_FALSE(IpInfoSource{"server"} == IpInfoSource::cloudflare());
  // The number 7 for "isp" is dropped and the rest is kept, while a stored entry with a number as
  // its address is rejected whole.
  const auto server = ip_info::ServerIpInfoEntity::fromJson(
      ip_info::Json::parse(R"({"country_code":"DE","request":"1.2.3.4","isp":7})"));
  EXPECT_EQ(server.request, "1.2.3.4");
  EXPECT_FALSE(server.isp);
  // Unset fields are written as null and the order is fixed by the class: "request" comes first
  // although the input began with "country_code".
  EXPECT_EQ(server.toJson().dump(),
            R"({"request":"1.2.3.4","startIp":null,"endIP":null,"country":null,)"
            R"("country_code":"DE","province":null,"city":null,"isp":null,"source":null})");
}

}  // namespace
}  // namespace appcore::network
