/*
 * Checks entity decoding and encoding against exact JSON text. The main test runs a table of cases
 * through round_trip, which turns either outcome, new text or exception, into one string to
 * compare, and then checks the debug lines captured by the fixture. The remaining tests cover what
 * a round trip cannot show: the state of single members after decoding, and request bodies that
 * are built member by member. Because whole texts are compared, key order and number format are
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include "entities/account_entities.hpp"
#include "entities/app_entities.hpp"
#include "entities/connect_config_entities.hpp"
#include "entities/location_entities.hpp"
#include "entities/request_entities.hpp"
#include "entities/ticket_entities.hpp"
#include "entity_test_support.hpp"

namespace appcore::entities {
namespace {

using testing::DebugLinesTest;
using testing::parse;

// Decodes the text and encodes the entity again: the new JSON text, or "!" and the error.
template <class E>
std::string round_trip(std::string_view text) {
  // The two exceptions come from different steps: fromJson throws the decode error, while a
  // missing Required member passes decoding and throws only in toString. Other exception types are
  // not caught and would fail the running test.
  try {
    return E::fromJson(parse(text)).toString();
  } catch (const EntityDecodeError& e) {
    // The "!" cannot begin a JSON text, so an error is not mistaken for an encoded entity, and the
    // word after it tells which step failed.
    return std::string("!decode ") + e.what();
  } catch (const RequiredFieldError& e) {
    return std::string("!required ") + e.what();
  }
}

// One row of the table. The views point at string literals, which live for the whole program, so
// nothing is copied or owned.
struct Case {
  std::string_view name;
  // A plain function pointer lets rows for different entity types share one array; each row names
  // its own instance, such as round_trip<OfflineData>.
  std::string (*run)(std::string_view);
  std::string_view input;
  std::string_view expected;
  // The start of the one debug line written, or empty for none.
  std::string_view debug = "";
};

// The full encoding of a user with no member set. The raw literals are joined by the compiler with
// nothing between them, so each piece must carry its own commas. The order of keys has to follow
// kFields of UserInfoResponseData.
constexpr std::string_view kNullUser =
    R"({"ID":null,"platform":null,"queryPlatform":null,"pickUpDomain":null,"routerName":null,)"
    R"("uuid":null,"email":null,"groupID":null,"groupName":null,"companyID":null,)"
    R"("companyName":null,"pwdIsNull":null,"isToB":null,"token":null,"newToken":null,)"
    R"("baseToken":null,"loginType":null})";

// The same for an empty PickUpPointConfigResponseData: what decoding {} and encoding the result
// must give.
constexpr std::string_view kNullConfig =
    R"({"proxies":null,"tun":null,"mode":null,"dns":null,"mixed-port":null,"log-level":null,)"
    R"("external-controller":null,"socks-port":null,"speedTestConfig":null,"securityDns":null})";

using EntitiesTest = DebugLinesTest;

// Covers conversion, defaults and the reach of an error. A wrong type inside a nested entity field
// is contained: that field becomes null and one debug line is written. In a list the error is not
// contained and ends the decode of the entity that owns the list.
TEST_F(EntitiesTest, DecodeThenEncode) {
  // Two rows show how far a failure travels. With "dns" as a text, just dns turns null and the
  // proxies beside it survive, because dns is itself an entity field. With "proxies" as an object,
  // the list error leaves the config entity and is stopped one level up, so the whole "data"
  // becomes null while code and success stay. Conversion examples: "5" becomes 5, 3.7 becomes 3,
  // "1" becomes true, and 443 becomes "443" where the field is text. Rows with a null key show
  // that a defaulted field keeps its default.
  const Case cases[] = {
      // Initial states and coercion on the way through.
      {"user from {}", round_trip<UserInfoResponseData>, "{}", kNullUser},
      {"user drops unknown keys and coerces", round_trip<UserInfoResponseData>,
       R"({"vip":true,"ID":"5","email":"a@b.c","pwdIsNull":"1","groupID":3.7})",
       R"({"ID":5,"platform":null,"queryPlatform":null,"pickUpDomain":null,"routerName":null,)"
       R"("uuid":null,"email":"a@b.c","groupID":3,"groupName":null,"companyID":null,)"
       R"("companyName":null,"pwdIsNull":true,"isToB":null,"token":null,"newToken":null,)"
       R"("baseToken":null,"loginType":null})"},
      {"a body that is not an object", round_trip<UserInfoResponseData>, "[]",
       "!decode UserInfoResponseData: expected an object, found a list"},
      {"required fields unset", round_trip<BaseResponseEntity>, R"({"msg":"m"})",
       "!required BaseResponseEntity.code is required but unset"},
      {"a value that does not convert leaves a required field unset", round_trip<OfflineData>,
       R"({"operateCode":"abc","msg":"m"})",
       "!required OfflineData.operateCode is required but unset"},
      {"defaulted ticket from {}", round_trip<WorkTicketListResponseData>, "{}",
       R"({"type":null,"feedbackContent":"","images":[],"orderId":0,"orderStatus":"",)"
       R"("userEmail":"","userReadStatus":"","createTimestamp":0})"},
      {"defaulted field keeps its value when the key holds null",
       round_trip<WorkTicketListResponseData>,
       R"({"orderId":null,"images":null,"feedbackContent":"x"})",
       R"({"type":null,"feedbackContent":"x","images":[],"orderId":0,"orderStatus":"",)"
       R"("userEmail":"","userReadStatus":"","createTimestamp":0})"},

      // List, map and raw fields.
      {"list field holding a text", round_trip<PickUpPointConfigResponseData>, R"({"proxies":"x"})",
       "!decode PickUpPointConfigResponseData.proxies: expected a list, found a text"},
      {"the same nested as an entity field", round_trip<PickUpPointConfigResponseEntity>,
       R"({"code":"0","data":{"proxies":"x"}})",
       R"({"code":"0","msg":null,"requestId":null,"success":null,"data":null})",
       "asT<PickUpPointConfigResponseData> PickUpPointConfigResponseData.proxies: expected a "
       "list, found a text "},
      {"list element that converts to none", round_trip<GroupRuleResponseData>,
       R"({"companyRule":["a",null]})",
       "!decode GroupRuleResponseData.companyRule[1]: null does not convert to String"},
      {"list elements coerce", round_trip<GroupRuleResponseData>, R"({"defaultRule":["a",5,true]})",
       R"({"companyRule":null,"defaultRule":["a","5","true"],"groupID":null,"version":null,)"
       R"("killSwitch":null})"},
      {"list of entities with a text element", round_trip<FavoriteLocationsResponseEntity>,
       R"({"data":[{"qnode_code":"N1"},"x"]})",
       "!decode FavoriteLocationsResponseEntity.data[1]: a text does not convert to "
       "FavoriteLocationsResponseData",
       "asT<FavoriteLocationsResponseData> "},
      {"favourites data not a list", round_trip<FavoriteLocationsResponseEntity>, R"({"data":{}})",
       "!decode FavoriteLocationsResponseEntity.data: expected a list, found an object"},
      {"array elements stay raw lists", round_trip<DropOffPointsResponseEntity>,
       R"({"array":[[1,{"b":2,"a":1}],[]],"beginArray":[{"city":"Oslo"}]})",
       R"({"beginArray":[{"isSmart":false,"continent":null,"city":"Oslo","cityCode":null,)"
       R"("countryCode":null,"country":null,"QNodeCode":null,"status":null,"iconUrl":null,)"
       R"("plat":null,"pickUpPoint":null,"routerName":null,"ipInfo":null,"isFavorite":null}],)"
       R"("array":[[1,{"b":2,"a":1}],[]],"endArray":null})"},
      {"array element that is not a list", round_trip<DropOffPointsResponseEntity>,
       R"({"array":[[1],2]})",
       "!decode DropOffPointsResponseEntity.array[1]: an integer does not convert to "
       "List<dynamic>",
       "asT<List<dynamic>> List<dynamic> unimplemented,you can try running the app again "},
      {"map field keeps its object", round_trip<ExceptionReportExceptionEntity>,
       R"({"content":{"z":1,"a":[2]},"id":7})",
       R"({"id":"7","type":null,"content":{"z":1,"a":[2]},"contentStr":null})"},
      {"map field holding a list", round_trip<ExceptionReportExceptionEntity>, R"({"content":[1]})",
       "!decode ExceptionReportExceptionEntity.content: expected a map, found a list"},
      {"raw field keeps any value", round_trip<DropOffPointSpeedResponseEntity>,
       R"({"upstream_stats":[1,"a",{"b":null}],"code":"3"})",
       R"({"code":3,"error":null,"local_id":null,"router_name":null,"upstream":null,)"
       R"("upstream_stats":[1,"a",{"b":null}]})"},

      // Account and connection answers.
      {"port as text and as integer", round_trip<PickUpPointConfigResponseDataProxies>,
       R"({"port":443,"router-level":"2","skip-cert-verify":"true"})",
       R"({"name":null,"server":null,"sni":null,"udp":null,"password":null,"router-id":null,)"
       R"("source":null,"port":"443","pingPort":null,"type":null,"skip-cert-verify":true,)"
       R"("smux":null,"alpn":null,"router-level":2,"is-default":null})"},
      {"socks-port as text", round_trip<PickUpPointConfigResponseData>, R"({"socks-port":"443"})",
       R"({"proxies":null,"tun":null,"mode":null,"dns":null,"mixed-port":null,"log-level":null,)"
       R"("external-controller":null,"socks-port":443,"speedTestConfig":null,"securityDns":null})"},
      {"smux defaults its lifetime", round_trip<PickUpPointConfigResponseDataProxiesSmux>,
       R"({"concurrency":"8","idle-timeout":30.5})",
       R"({"enable":null,"concurrency":8,"idle-timeout":30,"smux-session-lifetime":0})"},
      {"config with proxies as an object", round_trip<PickUpPointConfigResponseEntity>,
       R"({"code":"0","success":true,"data":{"proxies":{"name":"a"},"mode":"rule"}})",
       R"({"code":"0","msg":null,"requestId":null,"success":true,"data":null})",
       "asT<PickUpPointConfigResponseData> "},
      {"config with dns as a text", round_trip<PickUpPointConfigResponseEntity>,
       R"({"data":{"dns":"8.8.8.8","mode":"rule","proxies":[{"name":"a","port":"1"}]}})",
       R"({"code":null,"msg":null,"requestId":null,"success":null,"data":{"proxies":[{"name":"a",)"
       R"("server":null,"sni":null,"udp":null,"password":null,"router-id":null,"source":null,)"
       R"("port":"1","pingPort":null,"type":null,"skip-cert-verify":null,"smux":null,)"
       R"("alpn":null,"router-level":null,"is-default":null}],"tun":null,"mode":"rule",)"
       R"("dns":null,"mixed-port":null,"log-level":null,"external-controller":null,)"
       R"("socks-port":null,"speedTestConfig":null,"securityDns":null}})",
       "asT<PickUpPointConfigResponseDataDns> "},
      {"config data from {}", round_trip<PickUpPointConfigResponseData>, "{}", kNullConfig},
      {"location without isSmart", round_trip<DropOffPointsResponseArray>,
       R"({"QNodeCode":"N1","ipInfo":[{"port":8443}]})",
       R"({"isSmart":false,"continent":null,"city":null,"cityCode":null,"countryCode":null,)"
       R"("country":null,"QNodeCode":"N1","status":null,"iconUrl":null,"plat":null,)"
       R"("pickUpPoint":null,"routerName":null,"ipInfo":[{"ip":null,"isp":null,"port":"8443",)"
       R"("pingPort":null}],"isFavorite":null})"},
      {"location list answer without data", round_trip<EncryptionResponseEntity>,
       R"({"code":"0","msg":"","success":true})",
       "!required EncryptionResponseEntity.data is required but unset"},
      {"connect tun needs all four", round_trip<ConnectConfigTun>, R"({"enable":true})",
       "!required ConnectConfigTun.auto-detect-interface is required but unset"},

      // Tickets and devices.
      {"ticket details from {}", round_trip<WorkTicketDetailsResponseEntity>, "{}",
       R"({"code":"","msg":"","requestId":"","success":false,"data":[]})"},
      {"unread data without unReadCount", round_trip<WorkTicketUnreadResponseData>,
       R"({"flag":true})", R"({"flag":true,"unReadCount":0})"},
      {"unread data without flag", round_trip<WorkTicketUnreadResponseData>, R"({"unReadCount":2})",
       "!required WorkTicketUnreadResponseData.flag is required but unset"},
      {"numeric deviceID", round_trip<DeviceListResponseData>,
       R"({"code":"c","deviceID":17,"isOnline":1,"name":"n","os":"o","type":"t",)"
       R"("updatedAt":"9","userUuid":"u","loginDate":1700000000})",
       R"({"isCurrent":false,"code":"c","deviceID":"17","isOnline":true,"name":"n","os":"o",)"
       R"("type":"t","updatedAt":9,"userUuid":"u","loginDate":1700000000})"},
      {"device entry without name", round_trip<DeviceListResponseData>,
       R"({"code":"c","deviceID":"1","isOnline":true,"os":"o","type":"t","updatedAt":1,)"
       R"("userUuid":"u","loginDate":1})",
       "!required DeviceListResponseData.name is required but unset"},
      {"speed upstream real", round_trip<DropOffPointSpeedResponseUpstream>,
       R"({"rtt":12,"packet_loss":"0"})",
       R"({"name":null,"packet_loss":0,"rtt":12.0,"reachable":null})"},
  };
  // The cases share one fixture object, so captured lines have to be collected in every pass;
  // otherwise a line from one case would be counted for the next.
  for (const auto& c : cases) {
    // Adds the case name to failure messages, since all rows fail at the same source line.
    SCOPED_TRACE(c.name);
    // Must run before take(), because the debug lines are written during this call. A mismatch
    // does not stop the pass, so the lines are still checked.
    EXPECT_EQ(c.run(c.input), c.expected);
    const auto lines = take();
    if (c.debug.empty()) {
      // The streamed part is evaluated only when the check fails, which means there is a line, so
      // front() is not called on an empty container.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // ASSERT and not EXPECT, because lines[0] below needs an element. A failure here leaves the
      // test function, so the rows after it are not run.
      ASSERT_EQ(lines.size(), 1u);
      // Compares just the beginning, so a row can give the type in asT<...> and leave the rest of
      // the message open.
      EXPECT_TRUE(lines[0].starts_with(c.debug)) << lines[0];
    }
  }
}

TEST_F(EntitiesTest, FieldsAfterDecoding) {
  // Decoding succeeds although "flag" is missing and is Required in the data entity; the error is
  // put off until the value is used.
  const auto unread = WorkTicketUnreadResponseEntity::fromJson(
      parse(R"({"code":"0","msg":"","success":true,"data":{"unReadCount":1}})"));
  EXPECT_EQ(unread.data->unReadCount, 1);
  // isSet() asks about the value without throwing, in contrast to the dereference on the next
  // line.
  EXPECT_FALSE(unread.data->flag.isSet());
  // The cast discards the result on purpose, so the compiler does not warn about an unused value.
  // Here reading alone triggers the error, with no encoding involved.
  EXPECT_THROW(static_cast<void>(*unread.data->flag), RequiredFieldError);

  // One bad value among good ones: "dns" should be an object, while "socks-port" and "log-level"
  // can be decoded.
  const auto config = PickUpPointConfigResponseEntity::fromJson(
      parse(R"({"data":{"dns":"8.8.8.8","socks-port":"7891","log-level":"info"}})"));
  // Stops the test if data is empty, since the arrow below on an empty optional would be undefined
  // behaviour.
  ASSERT_TRUE(config.data.has_value());
  EXPECT_FALSE(config.data->dns.has_value());
  // The JSON holds the text "7891" and the member a number, so this also checks the conversion.
  EXPECT_EQ(config.data->socksPort, 7891);
  EXPECT_EQ(config.data->logLevel, "info");
  // Collects the debug line caused by the dns value without checking it; the table in
  // DecodeThenEncode already does that for the same kind of input.
  take();
}

// Builds bodies by assigning members, as a sender would, instead of decoding them from JSON. The
// fixture for debug lines is not needed, because no entity is decoded here.
TEST(RequestBodiesTest, EncodedByTheirCallers) {
  SignInRequestEntity sign_in;
  sign_in.username = "a@b.c";
  sign_in.password = "pw";
  // The assignments above set username first, but password comes first in the text: the order is
  // that of kFields. The seven untouched members appear as null.
  EXPECT_EQ(sign_in.toString(),
            R"({"deviceCode":null,"deviceName":null,"deviceOs":null,"deviceType":null,)"
            R"("flag":null,"password":"pw","username":"a@b.c","verifyCode":null,"fcmToken":null})");

  // Sign-out sends empty texts for what the user lacks; an unset key cannot become null.
  LogoutRequestEntity logout;
  logout.deviceCode = "dev";
  logout.deviceName = "Linux";
  // An empty text marks the member as set, which is what separates it from userUuid at this point.
  logout.email = "";
  logout.phoneNum = "";
  // Four of the five members are set and encoding still fails. The entity stays usable after the
  // throw, so assigning the last member is enough for the check below.
  EXPECT_THROW(logout.toString(), RequiredFieldError);
  logout.userUuid = "";
  EXPECT_EQ(logout.toString(),
            R"({"deviceCode":"dev","deviceName":"Linux","email":"","phoneNum":"","userUuid":""})");

  AddFavoriteRequestEntity removal;
  removal.qnodeCode = "N1";
  // A removal uses the same body as adding a favourite, so area and city have to be present, if
  // only as empty texts.
  removal.area = "";
  removal.city = "";
  EXPECT_EQ(removal.toString(), R"({"qnode_code":"N1","area":"","city":""})");

  RemoveDeviceRequestEntity offline;
  offline.flag = "xtoken";
  offline.token = "t";
  // Spells out the 64-bit element type to match the member; the single identifier must come out as
  // a number in a list, [17], without quotes.
  offline.deviceIds = std::vector<std::int64_t>{17};
  EXPECT_EQ(offline.toString(), R"({"flag":"xtoken","token":"t","deviceIds":[17]})");

  ExceptionReportRequestEntity report;
  report.deviceType = "mac";
  // Creates the nested entity first, because the next line goes through the optional and needs it
  // to hold a value.
  report.exception = ExceptionReportExceptionEntity{};
  // The keys are deliberately out of alphabetical order, so the expected text below also proves
  // that they are not sorted.
  report.exception->content = JsonMap{parse(R"({"b":1,"a":2})")};
  // Uses toJson, not toString, because this report is passed on as an object; nested entities are
  // converted to JSON along with it.
  const Json object = report.toJson();
  EXPECT_EQ(object["exception"].dump(),
            R"({"id":null,"type":null,"content":{"b":1,"a":2},"contentStr":null})");
  // Just deviceType and exception were set, so a count of seven shows that the five empty members
  // are present as null and not left out.
  EXPECT_EQ(object.size(), 7u);

  LogEntity log;
  log.time = "12:00";
  log.message = "hi";
  // LogEntity gives a readable line from toString and not JSON, unlike the other entities encoded
  // in this test.
  EXPECT_EQ(log.toString(), "time:12:00 message:hi");
}

// Sets isSmart alone and expects all fourteen keys in the text: isSmart as true and the other
// thirteen as null. Empty members are therefore not dropped for the smart-mode entry, and a reader
// tells it apart by the value of isSmart, not by missing keys.
TEST(SmartLocationTest, EncodesOnlyIsSmart) {
  DropOffPointsResponseArray smart;
  smart.isSmart = true;
  EXPECT_EQ(smart.toString(),
            R"({"isSmart":true,"continent":null,"city":null,"cityCode":null,"countryCode":null,)"
            R"("country":null,"QNodeCode":null,"status":null,"iconUrl":null,"plat":null,)"
            R"("pickUpPoint":null,"routerName":null,"ipInfo":null,"isFavorite":null})");
}

}  // namespace
}  // namespace appcore::entities
