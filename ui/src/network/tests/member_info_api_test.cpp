#include "network/member_info_api.hpp"

#include "network_test_support.hpp"
#include "tools/file_utils.hpp"

namespace appcore::network {
namespace {

using appcore::testing::attempt;
using appcore::testing::await;
using appcore::testing::BackendEnvironment;
using appcore::testing::BackendTest;
using nlohmann::json;

const std::string kMemberPath = "/kestrom/api/member/getInfo";
const std::string kUnreadPath = "/kestrom/api/workTicket/unread/query";

// Asks the back end, not the client, so that a test can compare the client's token with an
// independent source. An unknown e-mail gives an empty string.
std::string tokenOf(const std::string& email) {
  for (const auto& account : BackendEnvironment::backend().accounts()) {
    if (account["email"] == email) return account["token"];
  }
  return {};
}

std::string headerOf(const json& record, const std::string& name) {
  for (const auto& header : record["headers"]) {
    if (header[0] == name) return header[1];
  }
  // A visible marker keeps a header that was never sent apart from one sent empty.
  return "<absent>";
}

// The token the user file holds, "" when it holds no user.
std::string storedToken() {
  const auto text = tools::FileUtils::readFile(config::PathConstant::userInfoFilePath());
  const auto plain = tools::EncryptUtils::aesDecrypt(text);
  // json::parse throws on empty text, so this case has to leave first.
  if (plain.empty()) return {};
  return json::parse(plain).value("token", "");
}

// The back end outlives each test and a refresh changes the account's token there. Putting the
// account back before each test keeps "tok-ada-1" valid for signIn, whatever ran earlier.
class MemberInfoTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // The marker lives in a process-wide singleton that the base SetUp does not reset.
    global::GlobalState::instance().hasUnreadTicket = false;
    // Each test starts from the fixture's tokens.
    backend().command({{"op", "put_account"},
                       {"account",
                        {{"email", "ada@example.test"},
                         {"token", "tok-ada-1"},
                         {"member", {{"googleSub", "N"}, {"appleSub", "N"}, {"paypalSub", ""}}},
                         {"unread", 2}}}});
  }
  MemberInfoApi& api() { return MemberInfoApi::instance(); }
};

TEST_F(MemberInfoTest, ARefreshStoresTheNewTokenAndTheNextCallCarriesIt) {
  signIn("tok-ada-1");
  int heard = 0;
  // Registered after signIn, so that the sign-in's own assignment is not counted. The callback
  // holds a reference to a local, so it must be removed before the test returns.
  const auto id = config::UserUtils::userModule().listen([&](const auto&) { ++heard; });
  EXPECT_TRUE(await(api().refreshMemberInfo()));
  config::UserUtils::userModule().removeListener(id);

  const std::string fresh = tokenOf("ada@example.test");
  // Without a changed token the comparisons below would prove nothing, hence the hard stop.
  ASSERT_NE(fresh, "tok-ada-1");
  EXPECT_EQ(config::UserUtils::getToken(), fresh);
  EXPECT_EQ(storedToken(), fresh);
  EXPECT_EQ(heard, 1);

  EXPECT_TRUE(await(api().refreshMemberInfo()));
  const auto records = backend().records(kMemberPath);
  ASSERT_EQ(records.size(), 2u);
  // "device-1" is what BackendTest::SetUp writes to the ID file.
  EXPECT_EQ(records[0]["query"], json({{"deviceCode", "device-1"}}));
  EXPECT_EQ(headerOf(records[0], "x-token"), "tok-ada-1");
  EXPECT_EQ(headerOf(records[1], "x-token"), fresh);
  EXPECT_TRUE(ScreenServices::recordedToasts().empty());
}

// The main page, the home tab and the settings tab refresh at the same moment at start, and
// other calls leave meanwhile: one request renews the token, the others wait for it.
TEST_F(MemberInfoTest, RefreshesAtOnceShareOneRequestAndTheOtherCallsWaitForItsToken) {
  signIn("tok-ada-1");
  // All five calls are started before the first await, so they overlap; awaiting each in turn
  // would let the refreshes run one after another.
  auto first = api().refreshMemberInfo();
  auto second = api().refreshMemberInfo();
  auto unread = WorkTicketApi::instance().queryUnread();
  auto member = api().getMemberInfo();
  auto third = api().refreshMemberInfo();
  EXPECT_TRUE(await(std::move(first)));
  EXPECT_TRUE(await(std::move(second)));
  EXPECT_TRUE(await(std::move(third)));
  EXPECT_TRUE(attempt(std::move(unread)).has_value());
  const auto data = await(std::move(member));
  ASSERT_TRUE(data);
  EXPECT_EQ(signOuts_, 0);
  EXPECT_TRUE(global::GlobalState::instance().hasUnreadTicket.value());

  // The refreshes' request, then getMemberInfo's own with the token the first one brought; the
  // unread query waited for both and carries the last one.
  const std::string last = tokenOf("ada@example.test");
  const auto records = backend().records(kMemberPath);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(headerOf(records[0], "x-token"), "tok-ada-1");
  // The token changes twice: the shared refresh sends tok-ada-1 and brings a second token, then
  // getMemberInfo sends that one and brings a third. So this header is neither the first token nor
  // the last, while the unread query below carries the last.
  EXPECT_NE(headerOf(records[1], "x-token"), "tok-ada-1");
  EXPECT_NE(headerOf(records[1], "x-token"), last);
  const auto unreadRecords = backend().records(kUnreadPath);
  ASSERT_EQ(unreadRecords.size(), 1u);
  EXPECT_EQ(headerOf(unreadRecords[0], "x-token"), last);
  EXPECT_EQ(config::UserUtils::getToken(), last);
  EXPECT_EQ(storedToken(), last);
  EXPECT_TRUE(ScreenServices::recordedToasts().empty());
}

TEST_F(MemberInfoTest, ARefusalToastsAndChangesNothing) {
  signIn("tok-ada-1");
  // Writes the user file first, so that the storedToken check below has a known value to find
  // unchanged.
  config::UserUtils::updateUserInfoFile();
  backend().script(
      kMemberPath,
      json::array(
          {{{"status", 500},
            {"body", {{"code", "SERVER_BUSY"}, {"msg", "try later"}, {"success", false}}}}}));
  EXPECT_FALSE(await(api().refreshMemberInfo()));
  EXPECT_EQ(ScreenServices::recordedToasts(), std::vector<std::string>{"try later"});
  EXPECT_EQ(config::UserUtils::getToken(), "tok-ada-1");
  EXPECT_EQ(storedToken(), "tok-ada-1");
  EXPECT_EQ(signOuts_, 0);
}

TEST_F(MemberInfoTest, AnExpiredTokenSignsOutOnce) {
  signIn("tok-stale");
  EXPECT_FALSE(await(api().refreshMemberInfo()));
  EXPECT_EQ(signOuts_, 1);
  EXPECT_EQ(ScreenServices::recordedToasts(), std::vector<std::string>{"invalid token"});
}

TEST_F(MemberInfoTest, AnAnswerWithoutANewTokenKeepsTheToken) {
  signIn("tok-ada-1");
  // Three ways for a token to be missing: no key, an empty string and null. Each still counts as a
  // successful refresh.
  for (const json& data :
       {json{{"googleSub", "Y"}}, json{{"newToken", ""}}, json{{"newToken", nullptr}}}) {
    SCOPED_TRACE(data.dump());
    backend().script(
        kMemberPath,
        json::array({{{"body", {{"code", "0"}, {"data", data}, {"msg", ""}, {"success", true}}}}}));
    EXPECT_TRUE(await(api().refreshMemberInfo()));
    EXPECT_EQ(config::UserUtils::getToken(), "tok-ada-1");
    EXPECT_EQ(storedToken(), "tok-ada-1");
  }
}

TEST_F(MemberInfoTest, GetMemberInfoMayLeaveTheUserAlone) {
  signIn("tok-ada-1");
  const auto data = await(api().getMemberInfo(/*isUpdateUser=*/false));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->googleSub, "N");
  EXPECT_EQ(config::UserUtils::getToken(), "tok-ada-1");
  // The answer did bring a new token, so the unchanged user above comes from the argument and not
  // from an answer with nothing to store.
  EXPECT_FALSE(data->newToken->empty());
}

TEST_F(MemberInfoTest, AMalformedAnswerEndsTheCallWithItsError) {
  signIn("tok-ada-1");
  backend().script(kMemberPath, json::array({{{"body", {{"data", "not a map"}}}}}));
  const auto result = attempt(api().refreshMemberInfo());
  // An answer of the wrong shape leaves no value at all, unlike a refusal, which ends in false.
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(config::UserUtils::getToken(), "tok-ada-1");
}

TEST_F(MemberInfoTest, UnreadSetsAndClearsTheMarker) {
  auto& marker = global::GlobalState::instance().hasUnreadTicket;
  struct Step {
    std::string token;
    std::optional<json> scripted;
    bool flag;
  };
  const json refusal = {{"status", 503},
                        {"body", {{"code", "DOWN"}, {"msg", "down"}, {"success", false}}}};
  // The order matters, as the marker carries over from step to step. The third step raises it
  // again so that the refusal in the fourth has something to clear; straight after tok-bob-1 it
  // would be false already.
  const std::vector<Step> steps = {
      {"tok-ada-1", std::nullopt, true},  // two unread replies
      {"tok-bob-1", std::nullopt, false},
      {"tok-ada-1", std::nullopt, true},
      {"tok-ada-1", refusal, false},  // a failure clears it
  };
  for (const auto& step : steps) {
    signIn(step.token);
    if (step.scripted) backend().script(kUnreadPath, json::array({*step.scripted}));
    // The query ends normally even for the scripted 503; only the marker shows the failure.
    EXPECT_TRUE(attempt(WorkTicketApi::instance().queryUnread()).has_value());
    EXPECT_EQ(marker.value(), step.flag) << step.token;
  }
  EXPECT_TRUE(ScreenServices::recordedToasts().empty());  // no message for the marker
}

TEST(ApiOrigin, OnlyHttpsWithoutAPath) {
  for (const std::string good :
       {"https://api.example.test", "https://127.0.0.1:8443", "https://[::1]:443"}) {
    EXPECT_TRUE(NetUrl::isApiOrigin(good)) << good;
  }
  // Even a lone trailing slash is refused: the base URL is the origin followed directly by
  // "/kestrom/api".
  for (const std::string bad :
       {"http://api.example.test", "https://api.example.test/", "https://api.example.test/kestrom",
        "https://", "api.example.test", "https://a b"}) {
    EXPECT_FALSE(NetUrl::isApiOrigin(bad)) << bad;
  }
  // BackendEnvironment has already called init for this process, and a second call must throw even
  // though the origin is well formed.
  EXPECT_THROW(NetUrl::init({"https://again.example.test", ""}), std::logic_error);
}

TEST(SectionUrls, FollowTheApiOrigin) {
  const std::string base = BackendEnvironment::backend().origin() + "/kestrom/api";
  EXPECT_EQ(NetUrl::baseUrl(), base);
  EXPECT_EQ(MemberInfoApi::instance().memberInfoUrl(), base + "/member/getInfo");
  EXPECT_EQ(WorkTicketApi::instance().unreadUrl(), base + "/workTicket/unread/query");
  EXPECT_EQ(BaseClientUserApi::getUserInfoUrl(), base + "/clientUser/getInfo");
}

}  // namespace
}  // namespace appcore::network
