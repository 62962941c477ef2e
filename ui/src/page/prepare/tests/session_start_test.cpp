// A start with a stored user against the stand-in, which renews the token on every member
// refresh: the pages' refreshes make one request, the renewed token is on disk at once, and the
// restored session opens its push channel with it.
#include "app_start_fixture.hpp"

namespace appcore::testing {
namespace {

const std::string kMemberPath = "/kestrom/api/member/getInfo";

std::string headerOf(const nlohmann::json& record, const std::string& name) {
  for (const auto& header : record["headers"]) {
    if (header[0] == name) return header[1];
  }
  return {};
}

class SessionStartTest : public AppStartTest {
 protected:
  static nlohmann::json handshakes() {
    nlohmann::json found = nlohmann::json::array();
    const nlohmann::json all = backend().command({{"op", "ws_records"}});
    for (const auto& record : all["records"]) {
      if (record["kind"] == "handshake") found.push_back(record);
    }
    return found;
  }
  std::string accountToken() {
    for (const auto& account : backend().accounts()) {
      if (account["email"] == kEmail) return account["token"];
    }
    return {};
  }
};

TEST_F(SessionStartTest, AStoredUserStaysSignedInWithOneRefreshAndTheRenewedTokenOnDisk) {
  storeUser(kToken);
  start();
  ASSERT_TRUE(waitFor([&] { return !handshakes().empty(); }));
  settle();
  const auto refreshes = backend().records(kMemberPath);
  ASSERT_EQ(refreshes.size(), 1u) << refreshes.dump();
  EXPECT_EQ(headerOf(refreshes[0], "x-token"), kToken);
  const std::string renewed = accountToken();
  ASSERT_NE(renewed, kToken);
  EXPECT_TRUE(global::GlobalState::instance().isSignIn());
  EXPECT_EQ(config::UserUtils::getToken(), renewed);
  EXPECT_EQ(storedToken(), renewed) << "a restart must find the token the back end accepts";

  // The restored session's push channel carries the renewed token.
  const auto opened = handshakes();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(headerOf(opened[0], "x-token"), renewed);
  EXPECT_EQ(headerOf(opened[0], "x-user-id"), kUuid);

  // A call that left before the refresh carries the old token and was answered before the
  // refresh renewed it; every later one carries the renewed token.
  const int renewedAt = refreshes[0]["seq"];
  for (const auto& record : backend().records()) {
    const std::string token = headerOf(record, "x-token");
    if (record["path"] == kMemberPath || token.empty()) continue;
    EXPECT_EQ(token, record["seq"].get<int>() < renewedAt ? kToken : renewed) << record["path"];
  }
}

TEST_F(SessionStartTest, ARefusedStoredTokenSignsOutWithoutAPushChannel) {
  storeUser("tok-ada-stale");
  start();
  ASSERT_TRUE(waitFor([&] { return global::GlobalState::instance().isSignOut(); }));
  settle();
  // Another call with the stale token may be refused first; the refresh then has nobody to renew.
  EXPECT_LE(backend().records(kMemberPath).size(), 1u);
  EXPECT_EQ(storedToken(), "");
  EXPECT_TRUE(handshakes().empty());
}

}  // namespace
}  // namespace appcore::testing
