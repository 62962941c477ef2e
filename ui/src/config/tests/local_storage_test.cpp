/*
 * Checks that LocalStorage keeps its values under "ui." names in a JSON file that a second writer
 * also changes. The fixture opens two UserDefaults on the same path: LocalStorage works through
 * one, and the assertions mostly look through the other, so what one side writes has to become
 * visible to the other.
 */
#include "config/local_storage.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "entities/location_entities.hpp"

namespace appcore::config {
namespace {

namespace fs = std::filesystem;
using zyvra::apple_extension::UserDefaults;

class LocalStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that overlap from sharing a folder; the removal that follows
    // clears what an earlier run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("appcore-prefs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ui_ = std::make_unique<UserDefaults>(dir_ / "preferences.json");
    host_ = std::make_unique<UserDefaults>(dir_ / "preferences.json");
    // LocalStorage is handed a bare pointer while ui_ keeps the ownership, so each test has to
    // point it at its own new object.
    LocalStorage::init(ui_.get());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::unique_ptr<UserDefaults> ui_;    // the UI library's view of the file
  std::unique_ptr<UserDefaults> host_;  // the host's, in another process in real life
};

TEST_F(LocalStorageTest, KeysLiveUnderUiAndNeitherSideLosesTheOthers) {
  // The two sides write in turn on purpose: one that saved an outdated copy of the whole file
  // would drop the other's key and fail below.
  ASSERT_TRUE(host_->set("isMacSandBoxed", false));
  LocalStorage::setString("language", "de_DE");
  ASSERT_TRUE(host_->set("hostKey", "kept"));
  LocalStorage::setBool("remember_key", true);
  LocalStorage::setObj("selected_location_key", {{"iconUrl", "https://x/icon.png"}});

  EXPECT_EQ(host_->object("ui.language"), nlohmann::json("de_DE"));
  EXPECT_EQ(host_->object("ui.remember_key"), nlohmann::json(true));
  // The raw literal becomes a JSON string, not a parsed object: setObj stores an object as its
  // compact text.
  EXPECT_EQ(host_->object("ui.selected_location_key"),
            nlohmann::json(R"({"iconUrl":"https://x/icon.png"})"));
  EXPECT_EQ(host_->object("hostKey"), nlohmann::json("kept"));
  EXPECT_EQ(host_->object("isMacSandBoxed"), nlohmann::json(false));
  // The name without its prefix stays free for the host's own keys.
  EXPECT_FALSE(host_->object("language"));

  // The host's change is seen at once.
  ASSERT_TRUE(host_->set("ui.language", "fr_FR"));
  EXPECT_EQ(LocalStorage::getString("language"), "fr_FR");
  const auto location = LocalStorage::getObj<std::string>(
      "selected_location_key",
      [](const nlohmann::ordered_json& j) { return j.at("iconUrl").get<std::string>(); });
  EXPECT_EQ(location, "https://x/icon.png");
}

TEST_F(LocalStorageTest, AbsentValuesAndRemoval) {
  EXPECT_EQ(LocalStorage::getString("account_key"), "");
  EXPECT_FALSE(LocalStorage::getBool("remember_key"));
  LocalStorage::setString("account_key", "");
  EXPECT_EQ(LocalStorage::getString("account_key"), "");  // same as absent
  LocalStorage::setString("account_key", "a@example.org");
  // nullopt takes the key out of the file. getString gives "" in either case, so only the host's
  // view can show the removal.
  LocalStorage::setString("account_key", std::nullopt);
  EXPECT_FALSE(host_->object("ui.account_key"));
  LocalStorage::setObj("ipInfo", {{"ip", "192.0.2.1"}});
  LocalStorage::remove("ipInfo");
  // The decoder would return 1 for whatever it was given, so nullopt shows that it was not applied
  // to a missing key.
  const auto none = LocalStorage::getObj<int>("ipInfo", [](const auto&) { return 1; });
  EXPECT_EQ(none, std::nullopt);
  // A value of another kind reads as absent.
  ASSERT_TRUE(host_->set("ui.isUseProxy", "yes"));
  EXPECT_FALSE(LocalStorage::getBool("isUseProxy"));
}

TEST_F(LocalStorageTest, AnExitLocationRoundTripsThroughItsJsonText) {
  appcore::entities::DropOffPointsResponseArray location;
  location.city = "Tokyo";
  location.countryCode = "JP";
  location.isFavorite = true;
  LocalStorage::setObj(StorageKeys::selectedLocation, location.toJson());
  const auto read = LocalStorage::getObj<appcore::entities::DropOffPointsResponseArray>(
      StorageKeys::selectedLocation, [](const nlohmann::ordered_json& json) {
        return appcore::entities::DropOffPointsResponseArray::fromJson(json);
      });
  ASSERT_TRUE(read.has_value());
  // Comparing the whole encodings also covers the fields that were left unset.
  EXPECT_EQ(read->toJson(), location.toJson());
  // The host reads the same text under the prefixed name.
  EXPECT_EQ(host_->object("ui.selected_location_key"), nlohmann::json(location.toString()));
}

}  // namespace
}  // namespace appcore::config
