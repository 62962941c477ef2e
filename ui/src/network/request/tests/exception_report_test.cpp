#include "network/request/exception_report.hpp"

#include <QLocale>

#include "calls_test_support.hpp"
#include "components/utils/utils.hpp"
#include "network/request/ip_info_api.hpp"

namespace appcore::network {
namespace {

using appcore::testing::CallsTest;
using appcore::testing::header;
using appcore::testing::run;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

const std::string kCheckPoint = "/kestrom/api/zClient/exception/checkPoint";

// Takes the ordered JSON type on purpose: the default one sorts its keys, which would hide the
// order in which they were sent.
std::vector<std::string> keys(const ojson& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

class ExceptionReportTest : public CallsTest {};

TEST_F(ExceptionReportTest, TheBodyAndItsContentInOrder) {
  signIn("tok-ada-1", "ada@example.test");
  // The report's address and country are read from this stored entry; no lookup is made for them
  // here.
  const ip_info::IpInfoEntity cached{"192.0.2.7", "FR", ip_info::IpInfoSource::server()};
  config::LocalStorage::setString(config::StorageKeys::ipInfo, cached.toJson().dump());
  run(ExceptionReportUtils::report(ExceptionReportType::startConnectFailed,
                                   std::string("fetch rules or config failed")));
  // Only this report: one that an earlier test left running may arrive as well.
  json records = json::array();
  // The body is still text in the record, so a search for the type name is enough to pick out this
  // test's report.
  for (const auto& record : backend().records(kCheckPoint)) {
    if (record["body"].get<std::string>().find("start_connect_failed") != std::string::npos) {
      records.push_back(record);
    }
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"], "POST");
  EXPECT_EQ(header(records[0], "x-token"), "tok-ada-1");
  const auto body = ojson::parse(records[0]["body"].get<std::string>());
  EXPECT_EQ(keys(body),
            (std::vector<std::string>{"deviceCode", "deviceName", "deviceOs", "deviceType",
                                      "deviceVersion", "username", "exception"}));
  EXPECT_EQ(body["deviceCode"], "device-1");
  EXPECT_EQ(body["deviceName"], "Ada's desk");
  EXPECT_EQ(body["deviceOs"], "Linux_12");
  EXPECT_EQ(body["deviceType"], "mac");
  EXPECT_EQ(body["deviceVersion"], utils::Utils::getAppVersionName());
  EXPECT_EQ(body["username"], "ada@example.test");
  const auto& exception = body["exception"];
  EXPECT_EQ(keys(exception), (std::vector<std::string>{"id", "type", "content", "contentStr"}));
  EXPECT_EQ(exception["type"], "start_connect_failed");
  // "content" stays an empty object. The details travel in "contentStr" as JSON text and have to
  // be parsed a second time.
  EXPECT_EQ(exception["content"], ojson::object());
  ASSERT_TRUE(exception["contentStr"].is_string());
  const auto content = ojson::parse(exception["contentStr"].get<std::string>());
  EXPECT_EQ(keys(content),
            (std::vector<std::string>{"timestamp", "reason", "currentInterface", "countryCode",
                                      "ipInfoAddress", "ipInfoCountryCode"}));
  for (const auto& item : content.items()) EXPECT_TRUE(item.value().is_string()) << item.key();
  EXPECT_EQ(content["reason"], "fetch rules or config failed");
  // The host's interface names, joined by a comma without a blank.
  EXPECT_EQ(content["currentInterface"], "eth0,tun0");
  EXPECT_EQ(content["ipInfoAddress"], "192.0.2.7");
  EXPECT_EQ(content["ipInfoCountryCode"], "FR");
  // No SIM on this desktop: the system locale's territory.
  const auto territory = QLocale::system().territory();
  EXPECT_EQ(content["countryCode"], territory == QLocale::AnyTerritory
                                        ? std::string("unknown")
                                        : QLocale::territoryToCode(territory).toStdString());
}

TEST_F(ExceptionReportTest, SignedOutWithNothingCachedAndTwoAtOnce) {
  // Both reports are started before either is awaited, so their gathering of data can overlap.
  // Which arrives first is open, so the types are sorted before they are compared.
  auto first = ExceptionReportUtils::report(ExceptionReportType::getIpInfoFailed);
  auto second = ExceptionReportUtils::report(ExceptionReportType::ticketSubmitFailed);
  run(std::move(first));
  run(std::move(second));
  const auto records = backend().records(kCheckPoint);
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> ids, types;
  for (const auto& record : records) {
    // Signed out, the header is present but empty, and the body says "unknown" for the user, the
    // reason and the address alike.
    EXPECT_EQ(header(record, "x-token"), "");
    const auto body = ojson::parse(record["body"].get<std::string>());
    EXPECT_EQ(body["username"], "unknown");
    const auto content = ojson::parse(body["exception"]["contentStr"].get<std::string>());
    EXPECT_EQ(content["reason"], "unknown");
    EXPECT_EQ(content["ipInfoAddress"], "unknown");
    EXPECT_EQ(content["ipInfoCountryCode"], "unknown");
    ids.push_back(body["exception"]["id"]);
    types.push_back(body["exception"]["type"]);
  }
  EXPECT_NE(ids[0], ids[1]);
  // A UUID's text has 32 hex digits and 4 hyphens, 36 characters in all. The version digit opens
  // the third group, after 8 + 1 + 4 + 1 characters, which is index 14.
  EXPECT_EQ(ids[0].size(), 36u);
  EXPECT_EQ(ids[0][14], '4');  // version 4
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"get_ip_info_failed", "ticket_submit_failed"}));
}

// The interface list throws, yet run() would record a failure if that exception came out of
// report(). The test thus shows both that the error stays inside and that no half-filled report is
// posted.
TEST_F(ExceptionReportTest, AFailedGatheringSendsNothing) {
  native_->failInterfaces = true;
  run(ExceptionReportUtils::report(ExceptionReportType::startConnectFailed));
  EXPECT_TRUE(backend().records(kCheckPoint).empty());
}

// Parts are joined by a blank and a missing one is written as "null", so the positions stay
// readable: "X null d" has no message but has details. A response gives its code and message,
// hence "null networkError" for a transport failure without a code.
TEST(ExceptionReason, TextOfEachKind) {
  NetResponse failed;
  failed.code = "ERR";
  failed.msg = "bad";
  NetResponse transport;
  transport.msg = "networkError";
  const std::vector<std::pair<ExceptionReason, std::string>> cases = {
      {std::monostate{}, "unknown"},
      {std::string("fallback to cloudFlare"), "fallback to cloudFlare"},
      {ChannelErrorReason{"START_CONNET_FAILED", "m", std::nullopt}, "START_CONNET_FAILED m null"},
      {ChannelErrorReason{"X", std::nullopt, "d"}, "X null d"},
      {failed, "ERR bad"},
      {transport, "null networkError"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(reasonText(reason), text);
  // Empty details in the channel's error count as missing and give "null"; the method name
  // "startConnect" does not appear in the text.
  const platform::ChannelError channel("startConnect", "START_CONNET_FAILED", "m",
                                       zyvra::method_channel::Value());
  EXPECT_EQ(reasonText(ChannelErrorReason::from(channel)), "START_CONNET_FAILED m null");
}

}  // namespace
}  // namespace appcore::network
