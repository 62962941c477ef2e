// The exit-location list against the stand-in back end: the encrypted list, favourites, the
// marking and the apply button.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <AppleExtension/user_defaults.hpp>

#include "components/dialog/dialog_utils.hpp"
#include "config/connect_utils.hpp"
#include "config/local_storage.hpp"
#include "network_test_support.hpp"
#include "page/location/location_list_logic.hpp"

namespace appcore::page {
namespace {

// Runs the task to its end on the GUI loop.
void await(QCoro::Task<void> task) {
  // A failed task is recorded with its error text and the test goes on, so the expectations after
  // it still run and show what state was reached.
  const auto result = appcore::testing::attempt(std::move(task));
  if (!result) ADD_FAILURE() << result.error();
}
using entities::Json;

constexpr const char* kAdaUuid = "3f0c6a52-2d4e-4b8e-9a51-0c9b7d6e1a01";
const std::string kList = "/kestrom/api/dropOffPoint/getV2";
const std::string kCollection = "/kestrom/api/clientUser/collection";

// Sets only the three fields that LocationRules::identity is built from. Everything else, ipInfo
// included, keeps its default, so such a place can stand for a listed one in comparisons without
// carrying its full data.
Location place(const char* code, const char* country, const char* city) {
  Location location;
  location.qNodeCode = code;
  location.country = country;
  location.city = city;
  return location;
}

// The smart entry is told by its flag before its code is looked at, and a row without a code shows
// as "?". One comparison of the result then covers length, order and content.
std::vector<std::string> codes(const std::vector<Location>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.isSmart ? "smart" : row.qNodeCode.value_or("?"));
  return out;
}

// Runs the GUI loop until `done` holds, ten seconds at most.
template <class F>
void waitFor(F done) {
  // Running out of time is no failure here: the loop just ends. The caller has to check the
  // condition again with an expectation of its own.
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
}

class LocationListTest : public appcore::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The file is named after the running test, so a selection stored by one test is not read by
    // another. LocalStorage gets a bare pointer, while prefs_ keeps the ownership.
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(
        appcore::testing::BackendEnvironment::configDir() /
        (std::string("prefs-") + test->name() + ".json"));
    config::LocalStorage::init(prefs_.get());
    entities::UserInfoResponseData user;
    user.email = "ada@example.test";
    user.token = "tok-ada-1";
    user.uuid = kAdaUuid;
    // The "&" and "=" are chosen on purpose: sent raw, they would split this text into two query
    // parameters.
    user.queryPlatform = "desktop&x=1";
    // The uuid and token set here are also given to the back end's account below, so both sides
    // agree on who is signed in.
    config::UserUtils::userModule() = user;
    // Ada's account as the fixture has it, the fixture's favourites with it.
    backend().command({{"op", "put_account"},
                       {"account",
                        {{"email", "ada@example.test"},
                         {"password", "correct horse"},
                         {"uuid", kAdaUuid},
                         {"token", "tok-ada-1"},
                         {"favorites", {"SG-SIN"}}}}});
    // Built before the logic, which keeps a reference to it and not a copy.
    api_ = std::make_unique<NetLocationApi>(network::NetUrl::baseUrl(),
                                            network::NetClient::instance());
    logic_ = std::make_unique<LocationListLogic>(api_.get());
  }
  void TearDown() override {
    // The logic goes first because it refers to api_. The file is removed while prefs_ still
    // exists to name it, and the base fixture is taken down last.
    logic_.reset();
    std::filesystem::remove(prefs_->file());
    BackendTest::TearDown();
  }
  // The first argument asks for the loading indicator, the second for open sections. Both sections
  // start closed, so the expanded state checked after a load comes from this call.
  void load() { await(logic_->getLocationAndFavoriteList(true, true)); }

  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
  std::unique_ptr<NetLocationApi> api_;
  std::unique_ptr<LocationListLogic> logic_;
};

TEST_F(LocationListTest, FirstLoadJoinsTheDecryptedListsAndMarksFavourites) {
  load();
  EXPECT_EQ(codes(logic_->allLocationList()),
            (std::vector<std::string>{"JP-TYO", "SG-SIN", "DE-FRA", "US-NYC"}));
  // Smart mode leads the favourites but is absent from the full list above, so the same index
  // means different rows in the two sections.
  EXPECT_EQ(codes(logic_->favoriteOffList()), (std::vector<std::string>{"smart", "SG-SIN"}));
  EXPECT_TRUE(logic_->favoriteExpanded() && logic_->allExpanded());
  EXPECT_FALSE(components::DialogUtils::overlay().loadingVisible());
  EXPECT_TRUE(logic_->isSelectedSmart());
  // Nothing is stored and smart mode is marked, which counts as no change, so there is nothing to
  // apply.
  EXPECT_FALSE(logic_->showApplyButton());
  // The back end's platform text travels encoded.
  const auto records = backend().records(kList);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["query"]["platform"], "desktop&x=1");
  // Exactly one parameter: an unencoded "&x=1" would have arrived as a second one named x.
  EXPECT_EQ(records[0]["query"].size(), 1u);
  const auto rows = logic_->allRows();
  EXPECT_EQ(rows[0].toMap()["label"].toString(), "Japan, Tokyo");
  // Country and city are equal here, so the name appears once instead of as "Singapore,
  // Singapore".
  EXPECT_EQ(rows[1].toMap()["label"].toString(), "Singapore");
  EXPECT_EQ(rows[2].toMap()["label"].toString(), "Germany");
}

TEST_F(LocationListTest, AnswersThatDoNotDecryptLeaveTheListsEmpty) {
  // A null body means that nothing is scripted and the back end gives its normal answer. The last
  // case uses this, so that the absent uuid alone causes the empty list.
  struct Case {
    const char* name;
    Json body;
    bool signedInWithUuid = true;
  };
  const Case cases[] = {
      {"no ciphertext", {{"code", "0"}, {"msg", ""}, {"success", true}, {"data", Json::object()}}},
      {"no data", {{"code", "0"}, {"msg", ""}, {"success", true}}},
      {"not Base64", {{"code", "0"}, {"success", true}, {"data", {{"ciphertext", "%%%"}}}}},
      {"wrong key",
       {{"code", "0"}, {"success", true}, {"data", {{"ciphertext", "AAAAAAAAAAAAAAAAAAAAAA=="}}}}},
      {"no user key", Json(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the answer scripted by the case before; without this the last case would not get the
    // back end's own list.
    backend().unscript();
    if (!c.body.is_null())
      backend().script(kList, Json::array({{{"status", 200}, {"body", c.body}}}));
    if (!c.signedInWithUuid) {
      // Works on a copy and assigns it back. The uuid then stays cleared, so this case has to
      // remain the last one.
      auto user = *config::UserUtils::userModule().value();
      user.uuid.reset();
      config::UserUtils::userModule() = user;
    }
    // A new logic makes each case a first load, with no rows or marking carried over.
    logic_ = std::make_unique<LocationListLogic>(api_.get());
    load();
    EXPECT_TRUE(logic_->allLocationList().empty());
    // Ada's account still has SG-SIN as a favourite, but favourites are shown only when the
    // location list holds them. With that list empty, the smart entry alone is left.
    EXPECT_EQ(codes(logic_->favoriteOffList()), std::vector<std::string>{"smart"});
    EXPECT_FALSE(components::DialogUtils::overlay().loadingVisible());
    // These answers come with success set, so a list that can't be decoded stays silent, unlike
    // the refused request in the next test.
    EXPECT_TRUE(network::ScreenServices::recordedToasts().empty());
  }
}

TEST_F(LocationListTest, ARefusedListIsToastedAndSmartModeMarked) {
  config::ConnectUtils::saveSelectedLocation(place("JP-TYO", "Japan", "Tokyo"));
  backend().script(
      kList,
      Json::array({{{"status", 500},
                    {"body", {{"code", "E500"}, {"msg", "list is down"}, {"success", false}}}}}));
  load();
  EXPECT_TRUE(logic_->allLocationList().empty());
  EXPECT_EQ(network::ScreenServices::recordedToasts(), std::vector<std::string>{"list is down"});
  // The stored Tokyo is not in the empty list, so the marking falls back to smart mode. The stored
  // selection itself is left alone, and as it now differs from the marking, the apply button
  // shows.
  EXPECT_TRUE(logic_->isSelectedSmart());
  EXPECT_TRUE(logic_->showApplyButton());
}

// Needs no fixture, since decodeList is static and works on plain text alone.
TEST(LocationListDecode, JoinOrderAndConversion) {
  const Json a = {{"QNodeCode", "A"}}, b = {{"QNodeCode", "B"}}, c = {{"QNodeCode", "C"}};
  struct Case {
    const char* name;
    Json plain;
    std::vector<std::string> expected;
  };
  // The order is fixed as beginArray, array, endArray, wherever they stand in the text, and an
  // absent one adds nothing. Conversion is all or nothing: in the third case A and B are valid,
  // yet one bad ipInfo empties the whole result.
  const Case cases[] = {
      {"written out of order",
       {{"endArray", {c}}, {"beginArray", {a}}, {"array", {b}}},
       {"A", "B", "C"}},
      {"no array", {{"beginArray", {a}}, {"endArray", {c}}}, {"A", "C"}},
      {"one element does not convert",
       {{"beginArray", {a, {{"ipInfo", "x"}}}}, {"array", {b}}},
       {}},
      {"an element that is no object", {{"array", {b, 5}}}, {}},
      {"not an object", Json::array({a}), {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(codes(NetLocationApi::decodeList(test.plain.dump())), test.expected);
  }
  // Text that does not parse gives an empty list instead of an exception.
  EXPECT_TRUE(NetLocationApi::decodeList("not json").empty());
}

// The marking and the apply button over a loaded list and the stored selection.
TEST_F(LocationListTest, MarkingAndTheApplyButton) {
  const Location tokyo = place("JP-TYO", "Japan", "Tokyo");
  const Location sg = place("SG-SIN", "Singapore", "Singapore");
  // Same code, country and city but another port. Identity leaves ipInfo out, so both give
  // "JP-TYO_Japan_Tokyo" and count as one place.
  Location tokyoOtherPort = tokyo;
  tokyoOtherPort.ipInfo = std::vector<entities::DropOffPointsResponseArrayIpInfo>(1);
  (*tokyoOtherPort.ipInfo)[0].port = "9443";
  struct Case {
    const char* name;
    std::optional<Location> stored;
    bool markedSmartAtStart;
    bool buttonAtStart;
    std::function<void(LocationListLogic&)> mark;
    bool buttonAfter;
  };
  // The button shows when the marked row and the stored selection differ in identity, with smart
  // mode standing for "nothing stored". Marking SG-SIN and then smart again therefore hides it,
  // and so does marking Tokyo on port 9443 while Tokyo is stored.
  const Case cases[] = {
      {"nothing stored, a location marked", std::nullopt, true, false,
       [&](LocationListLogic& l) { l.selectLocation(sg); }, true},
      {"nothing stored, back to smart", std::nullopt, true, false,
       [&](LocationListLogic& l) {
         l.selectLocation(sg);
         l.selectSmart();
       },
       false},
      {"stored and listed, smart marked", tokyo, false, false,
       [](LocationListLogic& l) { l.selectSmart(); }, true},
      {"stored and listed, same place other port", tokyo, false, false,
       [&](LocationListLogic& l) { l.selectLocation(tokyoOtherPort); }, false},
      {"stored but no longer listed", place("XX-GONE", "Gone", "Away"), true, true,
       [](LocationListLogic&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved in every case, null included, because the store is shared by the whole loop and would
    // otherwise keep the previous case's selection.
    config::ConnectUtils::saveSelectedLocation(c.stored);
    LocationListLogic logic(api_.get());
    // The rows have to be in place before handleSelected, which looks for the stored location
    // among them. XX-GONE is not found, so smart mode is marked and the button shows at once.
    logic.handleLocations(std::nullopt, {tokyo, sg});
    logic.handleSelected();
    EXPECT_EQ(logic.isSelectedSmart(), c.markedSmartAtStart);
    EXPECT_EQ(logic.showApplyButton(), c.buttonAtStart);
    c.mark(logic);
    EXPECT_EQ(logic.showApplyButton(), c.buttonAfter);
  }
}

TEST_F(LocationListTest, ApplyingSmartModeStoresNullAndLogsIt) {
  config::ConnectUtils::saveSelectedLocation(place("JP-TYO", "Japan", "Tokyo"));
  load();
  // Makes sure that the stored row is marked first, so that the tap on smart mode below is a real
  // change.
  ASSERT_TRUE(logic_->isSameWithSelectedLocation(place("JP-TYO", "Japan", "Tokyo")));
  int applied = 0;
  // The handler runs inside the emit, so the count can be read right after tapApply without
  // running the event loop.
  QObject::connect(logic_.get(), &LocationListLogic::applied, [&] { ++applied; });
  logic_->tapRow(0, 0);  // the smart-mode entry
  logic_->tapApply();
  EXPECT_EQ(applied, 1);
  // Smart mode is written as the text "null" and the key is not removed. getSelectedLocation must
  // read that text back as no selection.
  EXPECT_EQ(prefs_->object("ui.selected_location_key"), nlohmann::json("null"));
  EXPECT_FALSE(config::ConnectUtils::getSelectedLocation());
  EXPECT_FALSE(global::GlobalState::instance().selectedLocation.value());
  const auto lines = global::LoggerManager::instance().readOperationLogs();
  // Only the newest line is looked at, so this check has to come before the second apply.
  EXPECT_NE(lines.back().find("---select location is smart"), std::string::npos) << lines.back();

  // A location applied is stored whole and becomes the global selection.
  logic_->tapRow(1, 3);
  // The full list has no smart entry in front, so index 3 is its fourth location, US-NYC.
  logic_->tapApply();
  const auto stored = config::ConnectUtils::getSelectedLocation();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->qNodeCode, "US-NYC");
  EXPECT_EQ(stored->ipInfo->size(), 1u);
  EXPECT_EQ(global::GlobalState::instance().selectedLocation.value()->qNodeCode, "US-NYC");
}

TEST_F(LocationListTest, HeartsAddAndDeleteFavouritesAndTheListReloads) {
  load();
  ASSERT_EQ(codes(logic_->favoriteOffList()), (std::vector<std::string>{"smart", "SG-SIN"}));
  // The requests of the first load are dropped, so the counts below cover the heart alone.
  backend().clearRecords();
  // The favourite's heart: a DELETE with the code and empty area and city.
  await(logic_->clickFavorite(logic_->favoriteOffList()[1]));
  auto deletes = backend().records(kCollection);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["method"], "DELETE");
  EXPECT_EQ(Json::parse(deletes[0]["body"].get<std::string>()),
            Json({{"qnode_code", "SG-SIN"}, {"area", ""}, {"city", ""}}));
  // This holds only while Json keeps keys in the order they were written; sorted keys would begin
  // with "area".
  EXPECT_EQ(Json::parse(deletes[0]["body"].get<std::string>()).begin().key(), "qnode_code");
  EXPECT_FALSE(components::DialogUtils::overlay().loadingVisible());
  // Awaiting the click does not cover the reload that follows it, so the shorter list has to be
  // waited for.
  waitFor([&] { return logic_->favoriteOffList().size() == 1; });
  EXPECT_EQ(codes(logic_->favoriteOffList()), std::vector<std::string>{"smart"});

  // Another heart: a POST with the code, the country as area and the city.
  backend().clearRecords();
  // The first location, JP-TYO, is not a favourite, so the same clickFavorite call now adds
  // instead of deleting.
  await(logic_->clickFavorite(logic_->allLocationList()[0]));
  auto adds = backend().records(kCollection);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]["method"], "POST");
  EXPECT_EQ(Json::parse(adds[0]["body"].get<std::string>()),
            Json({{"qnode_code", "JP-TYO"}, {"area", "Japan"}, {"city", "Tokyo"}}));
  // The list held only the smart entry, so a size of 2 means that the reload with the new
  // favourite has arrived.
  waitFor([&] { return logic_->favoriteOffList().size() == 2; });
  EXPECT_EQ(codes(logic_->favoriteOffList()), (std::vector<std::string>{"smart", "JP-TYO"}));
  // The marking made before the reload stays.
  EXPECT_TRUE(logic_->isSelectedSmart());
}

TEST_F(LocationListTest, FavouritesOutsideTheListAreIgnored) {
  // Replaces the account's own favourites, so SG-SIN is not expected below. The entries carry
  // nothing but a code, which is enough to match DE-FRA to its location; XX-NONE matches nothing
  // and is dropped.
  backend().script("/kestrom/api/clientUser/collections",
                   Json::array({{{"status", 200},
                                 {"body",
                                  {{"code", "0"},
                                   {"success", true},
                                   {"data", Json::array({{{"qnode_code", "XX-NONE"}},
                                                         {{"qnode_code", "DE-FRA"}}})}}}}}));
  load();
  EXPECT_EQ(codes(logic_->favoriteOffList()), (std::vector<std::string>{"smart", "DE-FRA"}));
}

}  // namespace
}  // namespace appcore::page
