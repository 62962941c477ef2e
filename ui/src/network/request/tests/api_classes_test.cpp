#include "network/request/api_classes.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QTcpServer>
#include <fstream>

#include "calls_test_support.hpp"
#include "entities/ticket_entities.hpp"
#include "tools/encrypt_utils.hpp"

namespace appcore::network {
namespace {

using appcore::testing::await;
using appcore::testing::BackendEnvironment;
using appcore::testing::CallsTest;
using appcore::testing::header;
using namespace std::chrono_literals;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// The Qt application and the stand-in come with network_test_support.hpp.
const auto* const kStorage =
    ::testing::AddGlobalTestEnvironment(new appcore::testing::StorageEnvironment);

// Scripts and records use full paths, while the case tables and last() leave this prefix out, so
// it has to be put in front in each place where the two meet.
const std::string kApi = "/kestrom/api";
// A marker, not a body that is ever sent: a case that carries it is checked for a multipart
// content type and an empty part list instead of a text match.
const std::string kEmptyForm = "<a form without parts>";

// Binary mode keeps the bytes exactly as given. The stream is a temporary that closes at the end
// of its statement, so the file is complete on disk before the path is handed to a call.
std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
  const auto path = BackendEnvironment::configDir() / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Part contents come as base64 because a JSON string has to be valid UTF-8, which a byte such as
// 0x89 at the start of the PNG sample is not.
std::string decoded(const json& part) {
  const std::string b64 = part.at("data_b64");
  return QByteArray::fromBase64(QByteArray::fromStdString(b64)).toStdString();
}

class ApiClassesTest : public CallsTest {
 protected:
  // The account is written straight into the user module instead of going through a sign-in call.
  // The e-mail and uuid reappear in the logout and ticket bodies, the token in the x-token header.
  void SetUp() override {
    CallsTest::SetUp();
    entities::UserInfoResponseData user;
    user.email = "ada@example.test";
    user.uuid = "u-1";
    user.token = "tok-ada-1";
    config::UserUtils::userModule() = user;
  }
  // The newest record for a path below the API path. With none it reports a failure and returns an
  // empty object, since back() on an empty vector is undefined.
  json last(const std::string& path) {
    const auto records = backend().records(kApi + path);
    if (records.empty()) {
      ADD_FAILURE() << "nothing arrived at " << path;
      return json::object();
    }
    return records.back();
  }
};

// Bodies are compared as exact text, so the order of the keys and the nulls for unset fields are
// part of the expectation: signIn, for instance, must send "deviceCode":null and not leave the key
// out.
TEST_F(ApiClassesTest, EachCallSendsItsMethodPathQueryHeadersAndBody) {
  // The expected bodies contain this ciphertext, so the comparison relies on aesEncrypt giving the
  // same text for the same input. A random part in each encryption would make the forgetPassword
  // and initPassword cases fail.
  const std::string enc = tools::EncryptUtils::aesEncrypt("pa ss");
  struct Case {
    std::string name;
    std::function<QCoro::Task<NetResponse>()> call;
    std::string method;
    std::string target;  // path and raw query below the API path
    // True expects the account's token in x-token. False expects no such header at all, which
    // differs from the empty header of a signed-out call.
    bool token;
    std::string body;  // "" for none
  };
  // signUp, signIn and modifyPwd pass on the password they are given, so "E" arrives as "E".
  // forgetPassword and initPassword take the plain "pa ss" and encrypt it themselves; handing them
  // encrypted text would encrypt it twice.
  const std::vector<Case> cases = {
      {"signUp", [] { return BaseApi::instance().signUp("a@x.test", "E", "123"); }, "POST",
       "/base/register/check", false,
       R"({"deviceCode":"device-1","email":"a@x.test","password":"E","verifyCode":"123"})"},
      {"sendSignUpCode", [] { return BaseApi::instance().sendSignUpCode("a@x.test"); }, "POST",
       "/base/register/email/sendCode", false, R"({"email":"a@x.test"})"},
      {"signIn", [] { return BaseApi::instance().signIn("a@x.test", "E"); }, "POST",
       "/base/V2Login", false,
       R"({"deviceCode":null,"deviceName":null,"deviceOs":null,"deviceType":null,"flag":null,)"
       R"("password":"E","username":"a@x.test","verifyCode":null,"fcmToken":null})"},
      {"getLogicToken", [] { return BaseApi::instance().getLogicToken("base-t", "1"); }, "POST",
       "/base/V2GetToken", false,
       R"({"deviceCode":"device-1","deviceName":"Ada's desk","deviceOs":"Linux_12",)"
       R"("deviceType":"mac","flag":"1","token":"base-t","fcmToken":"device-1"})"},
      {"logout", [] { return BaseApi::instance().logout(); }, "POST", "/base/logout", false,
       R"({"deviceCode":"device-1","deviceName":"Acme","email":"ada@example.test",)"
       R"("phoneNum":"","userUuid":"u-1"})"},
      {"removeDevice",
       [] {
         // The base token and the flag travel in the body, and x-token stays absent. The ids
         // remain numbers in the array, as [7,9].
         return ClientUserApi::instance().removeDeviceWithBaseToken("bt", "2", {7, 9});
       },
       "POST", "/base/clientUser/V2Offline", false,
       R"({"flag":"2","token":"bt","deviceIds":[7,9]})"},
      {"forgetPassword",
       [] { return ClientUserApi::instance().forgetPassword("a@x.test", "pa ss", "42"); }, "POST",
       "/base/clientUser/forgetPwd/check", false,
       R"({"code":"42","email":"a@x.test","password":")" + enc + R"("})"},
      {"sendForgetPwdCode", [] { return ClientUserApi::instance().sendForgetPwdCode("a@x.test"); },
       "POST", "/base/clientUser/forgetPwd/send", false, R"({"email":"a@x.test"})"},
      {"getDeviceList", [] { return DeviceApi::instance().getDeviceList(); }, "GET", "/device/list",
       true, ""},
      {"getUserInfo", [] { return BaseClientUserApi::instance().getUserInfo(); }, "GET",
       "/clientUser/getInfo", true, ""},
      {"modifyPwd", [] { return BaseClientUserApi::instance().modifyPwd("O", "N"); }, "POST",
       "/clientUser/modifyPwd", true, R"({"newPwd":"N","oldPwd":"O"})"},
      {"deleteAccount", [] { return BaseClientUserApi::instance().deleteAccount(); }, "POST",
       "/clientUser/destroyData", true, ""},
      {"initPassword", [] { return BaseClientUserApi::instance().initPassword("pa ss"); }, "POST",
       "/clientUser/initPwd", true, R"({"password":")" + enc + R"("})"},
      {"feedback", [] { return ReportApi::instance().feedback("r@x.test", "P", "T"); }, "POST",
       "/report/problem/add", true, R"({"problem":"P","reportEmail":"r@x.test","logTag":"T"})"},
      {"queryDesc", [] { return WorkTicketApi::instance().queryDesc(12); }, "GET",
       "/workTicket/desc/query?orderId=12", true, ""},
      {"close", [] { return WorkTicketApi::instance().close(12); }, "POST", "/workTicket/close",
       true, R"({"orderId":12,"userEmail":"ada@example.test"})"},
      {"queryList", [] { return WorkTicketApi::instance().queryList(); }, "GET",
       "/workTicket/list/query", true, ""},
      {"reply", [] { return WorkTicketApi::instance().reply("fixed it? a&b", 12, {}); }, "POST",
       "/workTicket/reply?content=fixed%20it%3F%20a%26b&orderId=12", true, kEmptyForm},
  };
  // What is sent is the matter here: each path answers a bare success, whatever the account.
  const json bare = json::array(
      {{{"body", {{"code", "0"}, {"msg", "ok"}, {"success", true}, {"data", json::object()}}},
        {"times", 0}}});
  // Routes are scripted by path alone, so the query is cut off:
  // "/workTicket/desc/query?orderId=12" becomes "/workTicket/desc/query". Without a question mark
  // find() gives npos and substr keeps the whole target.
  for (const auto& c : cases) {
    backend().script(kApi + c.target.substr(0, c.target.find('?')), bare, c.method);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of the previous case would break the count of exactly one below, which also shows
    // that a call sends nothing besides its own request.
    backend().clearRecords();
    const NetResponse response = await(c.call());
    EXPECT_TRUE(response.isSuccess()) << response.msg.value_or("");
    const auto records = backend().records();
    // An ASSERT and not an EXPECT, because records[0] must not be read from an empty list.
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record["method"], c.method);
    EXPECT_EQ(record["target"], kApi + c.target);
    EXPECT_EQ(header(record, "x-token"), c.token ? "tok-ada-1" : "<absent>");
    if (c.body == kEmptyForm) {
      EXPECT_EQ(record["parts"], json::array());
      // A multipart content type ends with a boundary that the sender chooses, so just its
      // beginning is compared: rfind with position 0 can match at the very start and nowhere else.
      EXPECT_EQ(header(record, "content-type").rfind("multipart/form-data", 0), 0u);
      continue;
    }
    // For a case with "" this proves that no body was sent. The content type is then left
    // unchecked, as there is nothing for it to describe.
    EXPECT_EQ(record["body"], c.body);
    if (!c.body.empty()) {
      EXPECT_EQ(header(record, "content-type"), "application/json");
    }
  }
}

// A token passed to getUserInfo takes the place of the account's own for that call.
TEST_F(ApiClassesTest, GetUserInfoWithAGivenTokenAndSignedOutCallsWithAnEmptyOne) {
  await(BaseClientUserApi::instance().getUserInfo("other-token"));
  EXPECT_EQ(header(last("/clientUser/getInfo"), "x-token"), "other-token");
  // Signing out does not hold the request back: it still arrives, with x-token present but empty,
  // and the caller sees the refusal as a code in the response and not as an exception.
  config::UserUtils::userModule() = std::nullopt;
  const auto refused = await(DeviceApi::instance().getDeviceList());
  EXPECT_EQ(header(last("/device/list"), "x-token"), "");
  EXPECT_EQ(refused.code, "ERR_TOKEN_NOT_EXIST");
}

// Characters that would end or change a value are escaped: "&" and "#" cut it off, "+" is read as
// a blank by many form decoders, and "%" would begin an escape. Characters such as "/", "?", ":"
// and "@" are legal inside a query and stay as they are.
TEST_F(ApiClassesTest, CountriesAndQueryValuesKeepOrdinaryTextAndEncodeOnlyWhatCutsTheQuery) {
  EXPECT_EQ(queryValue("NL"), "NL");
  EXPECT_EQ(queryValue("a.b-c_d~e@f/g?h:i"), "a.b-c_d~e@f/g?h:i");
  EXPECT_EQ(queryValue("a b&c+d#e=f%g"), "a%20b%26c%2Bd%23e%3Df%25g");
  // Text outside ASCII is escaped byte by byte in UTF-8: "ü" is the two bytes C3 BC and so becomes
  // %C3%BC.
  EXPECT_EQ(queryValue("Zürich"), "Z%C3%BCrich");

  await(GroupRuleApi::instance().getRuleListAsync("A B&C"));
  // The raw target shows the escaping, the decoded query in the next check shows that the receiver
  // gets back the "A B&C" that was passed in, as one value and not as two parameters.
  EXPECT_EQ(last("/groupRule/get")["target"], kApi + "/groupRule/get?country=A%20B%26C");
  EXPECT_EQ(last("/groupRule/get")["query"], json({{"country", "A B&C"}}));
  await(PickUpPointApi::instance().getPickUpPointConfigAsync("NL"));
  EXPECT_EQ(last("/pickUpPoint/config")["target"], kApi + "/pickUpPoint/config?country=NL");
  EXPECT_EQ(header(last("/pickUpPoint/config"), "x-token"), "tok-ada-1");
}

TEST_F(ApiClassesTest, TicketFormsKeepTheirPartOrder) {
  // The explicit lengths, 7 here and 8 for the PNG, count the bytes between the quotes. The PNG
  // sample needs its length because it contains a zero byte: built from the bare literal, the
  // string would end after "PNG" and hold 4 bytes.
  const auto zip = writeFile("logs_1.zip", std::string("PK\x03\x04zip", 7));
  const auto png = writeFile("a.png", std::string("\x89PNG\0one", 8));
  const auto jpg = writeFile("b.jpg", "jpeg two");
  struct Expected {
    std::string name;
    // Empty for a plain text field, whose record shows a null filename; set for a file part.
    std::optional<std::string> filename;
    std::string bytes;
  };
  // The ASSERT on the count leaves this lambda and not the test, so a wrong count keeps the loop
  // from indexing past the end while the later forms are still checked.
  const auto check = [](const json& parts, const std::vector<Expected>& expected) {
    ASSERT_EQ(parts.size(), expected.size()) << parts.dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(parts[i]["name"], expected[i].name);
      if (expected[i].filename) {
        EXPECT_EQ(parts[i]["filename"], *expected[i].filename);
      } else {
        EXPECT_TRUE(parts[i]["filename"].is_null());
      }
      EXPECT_EQ(decoded(parts[i]), expected[i].bytes);
    }
  };

  // Text fields come first, then the archive, then one part per image in the order given, all
  // under the same name "vImages". The number 321 travels as the text "321".
  EXPECT_TRUE(await(WorkTicketApi::instance().create("slow", "a@x.test", zip, {png, jpg}, 321))
                  .isSuccess());
  auto record = last("/v2/workTicket/create");
  EXPECT_EQ(record["target"], kApi + "/v2/workTicket/create");
  EXPECT_EQ(header(record, "x-token"), "tok-ada-1");
  check(record["parts"], {{"feedbackContent", std::nullopt, "slow"},
                          {"email", std::nullopt, "a@x.test"},
                          {"zipConsume", std::nullopt, "321"},
                          {"vFile", "logs_1.zip", std::string("PK\x03\x04zip", 7)},
                          {"vImages", "a.png", std::string("\x89PNG\0one", 8)},
                          {"vImages", "b.jpg", "jpeg two"}});

  // Zero is sent as "0" and not dropped, and an empty image list adds no part, which leaves four
  // parts in place of six.
  await(WorkTicketApi::instance().create("no images", "a@x.test", zip, {}, 0));
  record = last("/v2/workTicket/create");
  check(record["parts"], {{"feedbackContent", std::nullopt, "no images"},
                          {"email", std::nullopt, "a@x.test"},
                          {"zipConsume", std::nullopt, "0"},
                          {"vFile", "logs_1.zip", std::string("PK\x03\x04zip", 7)}});

  // The reply's text and order id go into the query, as the call table shows, so the form holds
  // the image alone.
  await(WorkTicketApi::instance().reply("see", 5, {jpg}));
  check(last("/workTicket/reply")["parts"], {{"dururImage", "b.jpg", "jpeg two"}});

  // A file that cannot be read ends the call with a normal response: no code, and a message that
  // names the path, so the caller can treat it like any other failed answer.
  const auto missing = await(WorkTicketApi::instance().create("x", "y", "/nonexistent.zip", {}, 0));
  EXPECT_FALSE(missing.code);
  EXPECT_NE(missing.msg.value_or("").find("/nonexistent.zip"), std::string::npos);
}

// The test writes one file to the configuration directory but no archive: the archive comes into
// being inside reportLogs, under the name passed in.
TEST_F(ApiClassesTest, LogUploadCarriesTheArchiveAndItsDigestThenDeletesIt) {
  std::ofstream(BackendEnvironment::configDir() / "tarvonic.toml") << "mode = \"rule\"\n";
  struct Case {
    std::string name;
    json script;  // none: the route answers
    bool success;
  };
  const std::vector<Case> cases = {
      {"success", nullptr, true},
      {"refusal",
       {{"status", 400}, {"body", {{"code", "E"}, {"msg", "no"}, {"success", false}}}},
       false},
      {"no answer", {{"close", true}, {"times", 0}}, false},  // Qt sends once more on a close
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend().clearRecords();
    if (!c.script.is_null())
      backend().script(kApi + "/report/diagLog/upload", json::array({c.script}));
    // The first two letters of the case give logs_su.zip, logs_re.zip and logs_no.zip. With a name
    // for each case, a file left behind by one cannot disturb the check of the next.
    const std::string name = "logs_" + c.name.substr(0, 2) + ".zip";
    const auto response = await(ReportApi::instance().reportLogs(name));
    EXPECT_EQ(response.isSuccess(), c.success) << response.msg.value_or("");
    // The newest record is taken without counting them, because a closed connection can lead to a
    // second request for the same upload.
    const auto record = last("/report/diagLog/upload");
    ASSERT_EQ(record["parts"].size(), 1u);
    const auto& part = record["parts"][0];
    EXPECT_EQ(part["name"], "file");
    EXPECT_EQ(part["filename"], name);
    const std::string bytes = decoded(part);
    EXPECT_EQ(bytes.substr(0, 2), "PK");
    // The digest is computed afresh from the bytes that arrived, so a match ties the header to
    // this very content. It is written as lower-case hex, as toHex() gives it.
    EXPECT_EQ(header(record, "kestrom-log-md5"),
              QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5)
                  .toHex()
                  .toStdString());
    EXPECT_EQ(header(record, "kestrom-log-name"), name);
    EXPECT_EQ(header(record, "kestrom-devicecode"), "device-1");
    EXPECT_EQ(header(record, "x-token"), "tok-ada-1");
    // The archive has to be gone after a refusal and a lost connection too, not just after a
    // success.
    EXPECT_FALSE(std::filesystem::exists(BackendEnvironment::configDir() / name));
  }
}

// Three calls with limits of their own run beside one with the default limit, all on slow routes.
// The delay of 1 s is longer than 150 ms and 600 ms but well below 10 s, so the first three must
// time out and the last must succeed.
TEST_F(ApiClassesTest, OwnTimeoutsEndOnlyTheirCall) {
  // The scale is shared by all calls and outlives this test; the fixture's set-up puts it back to
  // 1.0 before the next one.
  ApiTimeouts::setScale(0.01);  // logout 150 ms, tickets 600 ms; the default stays 10 s
  const json slow = json::array(
      {{{"body", {{"code", "0"}, {"msg", ""}, {"success", true}}}, {"delay", 1}, {"times", 0}}});
  for (const char* path : {"/base/logout", "/v2/workTicket/create", "/workTicket/reply",
                           "/base/register/email/sendCode"}) {
    backend().script(kApi + path, slow);
  }
  const auto zip = writeFile("t.zip", "PK");
  // A QCoro task starts running when it is called, so all four requests are under way before the
  // first await. That is what shows that one call's timeout leaves the others alone.
  auto logout = BaseApi::instance().logout();
  auto create = WorkTicketApi::instance().create("c", "e", zip, {}, 1);
  auto reply = WorkTicketApi::instance().reply("r", 1, {});
  auto plain = BaseApi::instance().sendSignUpCode("a@x.test");
  EXPECT_EQ(await(std::move(logout)).msg, "networkError(timeOut)");
  EXPECT_EQ(await(std::move(create)).msg, "networkError(timeOut)");
  EXPECT_EQ(await(std::move(reply)).msg, "networkError(timeOut)");
  EXPECT_TRUE(await(std::move(plain)).isSuccess());
}

// These calls hand back the data itself and not a response, so an empty optional is all the caller
// sees of a failure, and the toast carries the reason.
TEST_F(ApiClassesTest, UnwrappingCallsToastWhatTheyCannotUse) {
  const std::string rules = kApi + "/groupRule/get";
  const std::string config = kApi + "/pickUpPoint/config";
  struct Case {
    std::string name;
    json answer;
    bool value;
    std::string toast;
  };
  const json ok = {{"code", "0"}, {"msg", "ok"}, {"success", true}};
  const std::vector<Case> cases = {
      {"data", nullptr, true, ""},
      {"no data", {{"body", ok}}, false, "networkDataIsNull"},
      {"data not an object", {{"body", "plain text"}}, false, ""},
      {"refused",
       {{"status", 403}, {"body", {{"code", "E"}, {"msg", "nope"}, {"success", false}}}},
       false,
       "nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& path : {rules, config}) {
      // Toasts are compared as a whole list, so they and the scripts are cleared for each path and
      // not just for each case.
      ScreenServices::reset();
      backend().unscript();
      if (!c.answer.is_null()) backend().script(path, json::array({c.answer}));
      // The two calls return different types; reducing both to has_value() gives the conditional
      // one common type.
      const bool got =
          path == rules
              ? await(GroupRuleApi::instance().getRuleListAsync("NL")).has_value()
              : await(PickUpPointApi::instance().getPickUpPointConfigAsync("NL")).has_value();
      EXPECT_EQ(got, c.value) << path;
      if (c.value) {
        EXPECT_TRUE(toasts().empty());
      } else {
        // An empty expected text still means one toast: the list must hold a single "" and must
        // not be empty.
        EXPECT_EQ(toasts(), std::vector<std::string>{c.toast}) << path;
      }
    }
  }
  const auto rulesData = await(GroupRuleApi::instance().getRuleListAsync("NL"));
  ASSERT_TRUE(rulesData);
  EXPECT_EQ(rulesData->groupID, 3);
}

// The answer is a plain bool, so being offline and being unavailable both come out as false; the
// toast is what tells the user about the lost connection.
TEST_F(ApiClassesTest, RegionCheckIsABooleanAndToastsOffline) {
  EXPECT_TRUE(await(BaseClientUserApi::instance().checkRegionalAvailability()));
  // Listening on port 0 lets the system pick a free port. Once the probe is closed nothing listens
  // there, so a connection to that port is refused at once and no timeout has to be waited for.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const auto port = probe.serverPort();
  probe.close();
  BaseClientUserApi offline("https://127.0.0.1:" + std::to_string(port) + kApi + "/clientUser",
                            NetClient::instance());
  ScreenServices::reset();
  EXPECT_FALSE(await(offline.checkRegionalAvailability()));
  // The brackets in this text are full-width characters, unlike the ASCII ones in
  // "networkError(timeOut)", so the two messages cannot be matched with one pattern.
  EXPECT_EQ(toasts(), std::vector<std::string>{"networkError（connectionError）"});
}

// One element that cannot be converted empties the whole result, so a caller never receives a
// shortened list that looks complete.
TEST(JsonListConvert, AllOrNothing) {
  using entities::Json;
  const Json ticket = Json::parse(R"({"orderId": 4, "orderStatus": "2"})");
  // An id that comes as text is accepted: "5" turns into the number 5. The first ticket counts as
  // closed through its status "2".
  const auto two = JsonListConvert::convertListNotNull<entities::WorkTicketListResponseData>(
      {ticket, Json::parse(R"({"orderId": "5"})")});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].orderId, 5);
  EXPECT_TRUE(two[0].isClose());

  std::vector<std::string> lines;
  // The sink is global and this one refers to the local vector, so the previous one has to be put
  // back before the test ends.
  const auto previous =
      entities::setDebugSink([&](const std::string& line) { lines.push_back(line); });
  EXPECT_TRUE(
      JsonListConvert::convertListNotNull<entities::WorkTicketListResponseData>({ticket, Json(5)})
          .empty());
  EXPECT_TRUE(
      JsonListConvert::convertListNotNull<entities::WorkTicketListResponseData>({ticket, Json()})
          .empty());
  entities::setDebugSink(previous);
  // Each failed list left a single line, which begins with the target type's name; the number 5
  // and the null both count as failures.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("asT<WorkTicketListResponseData> ", 0), 0u) << lines[0];
  // With strings as the target a number is no failure: 1 becomes "1".
  EXPECT_EQ(JsonListConvert::convertListNotNull<std::string>({Json("a"), Json(1)}),
            (std::vector<std::string>{"a", "1"}));
}

// Statuses "3" and "4" share one key. An unknown status such as "5" and an empty one give an empty
// key and count as not closed.
TEST(WorkTicketStatus, KeysAndClosedState) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"1", "open", false},     {"2", "closed", true}, {"3", "progress", false},
      {"4", "progress", false}, {"5", "", false},      {"", "", false}};
  for (const auto& [status, key, closed] : cases) {
    entities::WorkTicketListResponseData ticket;
    ticket.orderStatus = status;
    EXPECT_EQ(ticket.getOrderStatus(), key) << status;
    EXPECT_EQ(ticket.isClose(), closed) << status;
  }
}

}  // namespace
}  // namespace appcore::network
