/*
 * Checks what start-up and sign-out do to the global state, the stored files, the preferences, the
 * router and the service callbacks. A table of cases starts a GlobalState from a given user file,
 * assigns sign states in turn and compares the counted side effects, then what is left behind. A
 * second test follows the log lines of connection changes. The state lives largely in process-wide
 * objects, so fresh() has to rebuild them before each GlobalState is created.
 */
#include <AppleExtension/user_defaults.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/connect_utils.hpp"
#include "config/local_storage.hpp"
#include "config/path_constant.hpp"
#include "config/user_utils.hpp"
#include "global/app_services.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "platform/platform_native_utils.hpp"
#include "qt_test_env.hpp"
#include "router/app_pages.hpp"
#include "router/router.hpp"
#include "tools/encrypt_utils.hpp"
#include "tools/file_utils.hpp"

namespace appcore::global {
namespace {

namespace fs = std::filesystem;
using config::LocalStorage;
using config::PathConstant;
using config::UserUtils;
using tools::EncryptUtils;
using tools::FileUtils;

// The offscreen application is the one global_state_test.cpp adds.

// Counts the tunnel closes the sign-out sends.
class CountingNative : public platform::MacOsNativeUtils {
 public:
  QCoro::Task<bool> closeConnect() override {
    ++closes;
    co_return true;
  }
  int closes = 0;
};

const std::string kRecord = R"({"uuid":"u-1","email":"a@b.c","token":"tok-1","pwdIsNull":false})";

struct Case {
  const char* name;
  // An empty string still creates a file, which is a different case from none.
  std::optional<std::string> stored;  // userInfo.json; none: no file
  bool startsSignedIn;
  // As the case names use the codes: 0 unconnected, 1 connecting, 2 connected, 4 reloading.
  int connectState;                // before the change
  std::vector<SignState> changes;  // assigned in turn after start-up
  // Totals expected over all the changes of the case, not per change.
  int closes, dialogs, disposes;
};

class SignOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = appcore::testing::QtEnvironment::root() / "sign-out";
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(folder_ / "preferences.json");
    native_ = std::make_shared<CountingNative>();
    // The fixture keeps its own reference, so the counter can be read and reset after the object
    // is handed over.
    platform::PlatformNativeUtils::init(native_);
    // Both callbacks capture this fixture; TearDown() drops them through AppServices::reset()
    // before the fixture is destroyed.
    AppServices::instance().showInfoDialog = [this](const std::string& title,
                                                    const std::string& text) {
      dialogs_.push_back(title + "/" + text);
    };
    AppServices::instance().disposeWebsocket = [this] { ++disposes_; };
  }
  void TearDown() override {
    // Cleared while router_ is still alive, because the current router is held as a bare pointer.
    router::Router::setCurrent(nullptr);
    AppServices::reset();
    UserUtils::userModule() = UserUtils::Record{};
    fs::remove_all(folder_);
  }
  // A clean folder, preferences and router for one case.
  void fresh() {
    // The folder comes first, as the paths and the log set up below live in it.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    PathConstant::init(folder_.string());
    LoggerManager::instance().initWithConfigDir(folder_.string());
    LocalStorage::init(prefs_.get());
    UserUtils::userModule() = UserUtils::Record{};
    UserUtils::rememberedAccount().clear();
    dialogs_.clear();
    disposes_ = 0;
    native_->closes = 0;
    // The assignment destroys the previous case's router, so setCurrent() has to follow before
    // anything navigates.
    router_ = std::make_unique<router::Router>(router::AppPages::routes());
    router::Router::setCurrent(router_.get());
    // Two pages are opened so that a sign-out has one to leave: the route must be back at /main
    // afterwards.
    router_->toNamed("/main");
    router_->toNamed("/account");
  }

  fs::path folder_;
  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
  std::shared_ptr<CountingNative> native_;
  std::unique_ptr<router::Router> router_;
  std::vector<std::string> dialogs_;
  int disposes_ = 0;
};

TEST_F(SignOutTest, SignStateAtStartAndEverySignOut) {
  const std::string encrypted = EncryptUtils::aesEncryptWithKey(kRecord);
  // Decrypts and parses like a good record; only the empty token makes it start signed out.
  const std::string noToken = EncryptUtils::aesEncryptWithKey(R"({"uuid":"u-1","token":""})");
  const auto out = SignState::signOut(), off = SignState::offLine(), in = SignState::signIn();
  // A close is expected only from states 1 and 2. Going offline and then signing out from state 2
  // gives two disposals but a single close, and the connection code ends at 0. Assigning the same
  // sign-out twice gives one disposal, so an unchanged value sets nothing off.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, 0, {}, 0, 0, 0},
      {"empty file", "", false, 0, {}, 0, 0, 0},
      {"record without a token", noToken, false, 0, {}, 0, 0, 0},
      {"Base64 that does not decrypt", "QUJDREVGR0hJSktMTU5PUA==", false, 0, {}, 0, 0, 0},
      {"decrypts to no JSON", EncryptUtils::aesEncryptWithKey("not json"), false, 0, {}, 0, 0, 0},
      {"decrypts to a JSON list", EncryptUtils::aesEncryptWithKey("[1]"), false, 0, {}, 0, 0, 0},
      {"plain JSON record", kRecord, true, 0, {}, 0, 0, 0},
      {"sign-out while connecting", encrypted, true, 1, {out}, 1, 0, 1},
      {"sign-out while connected", encrypted, true, 2, {out}, 1, 0, 1},
      {"sign-out while unconnected", encrypted, true, 0, {out}, 0, 0, 1},
      {"sign-out while reloading", encrypted, true, 4, {out}, 0, 0, 1},
      {"offline, then signed out", encrypted, true, 2, {off, out}, 1, 1, 2},
      {"signed out twice", encrypted, true, 0, {out, out}, 0, 0, 1},
      {"signed in again", encrypted, true, 0, {in}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.stored) FileUtils::writeFile(*c.stored, PathConstant::userInfoFilePath());
    // Plants one value in each place a sign-out touches: the account has to survive it, while the
    // location, the configuration text and the cached rule have to go.
    LocalStorage::setString(config::StorageKeys::account, "a@b.c");
    LocalStorage::setObj(config::StorageKeys::selectedLocation, {{"cityCode", "TYO"}});
    FileUtils::writeFile("[dns]", PathConstant::configFilePath());
    config::ConnectUtils::cachedGroupRule() = appcore::entities::GroupRuleResponseData{};

    GlobalState state;
    state.init();
    // ASSERT leaves the whole test function, so a wrong start state also skips the remaining
    // cases.
    ASSERT_EQ(state.isSignIn(), c.startsSignedIn);
    if (c.startsSignedIn) {
      EXPECT_EQ(UserUtils::getToken(), "tok-1");
      EXPECT_EQ(UserUtils::rememberedAccount(), "a@b.c");
      // A plain record is kept encrypted from now on.
      const std::string file = FileUtils::readFile(PathConstant::userInfoFilePath());
      EXPECT_EQ(EncryptUtils::aesDecrypt(file), kRecord);
    } else if (c.stored) {
      EXPECT_EQ(FileUtils::readFile(PathConstant::userInfoFilePath()), *c.stored);  // untouched
    }
    state.connectState = ConnectState{c.connectState};
    state.hasUnreadTicket = true;
    state.selectedLocation = appcore::entities::DropOffPointsResponseArray{};
    // No event loop runs between these assignments and the checks, so the reactions must have
    // taken effect by the time each assignment returns.
    for (const auto& change : c.changes) state.signState = change;

    EXPECT_EQ(native_->closes, c.closes);
    EXPECT_EQ(dialogs_.size(), static_cast<std::size_t>(c.dialogs));
    if (c.dialogs) {
      EXPECT_EQ(dialogs_.front(), "warn/offline");
    }
    EXPECT_EQ(disposes_, c.disposes);
    // Cases without a disposal had no sign-out, so the cleared state below does not apply to them.
    if (c.disposes == 0) continue;
    EXPECT_EQ(router_->currentRoute(), "/main");
    EXPECT_EQ(state.connectStateCode(), 0);
    EXPECT_FALSE(state.hasUnreadTicket.value());
    EXPECT_FALSE(state.selectedLocation.value().has_value());
    EXPECT_FALSE(UserUtils::userModule().value().has_value());
    EXPECT_FALSE(config::ConnectUtils::cachedGroupRule().has_value());
    EXPECT_TRUE(fs::exists(PathConstant::userInfoFilePath()));
    // The file is emptied, not deleted; the "empty file" case above shows that the next start is
    // then signed out.
    EXPECT_EQ(FileUtils::readFile(PathConstant::userInfoFilePath()), "");
    EXPECT_EQ(FileUtils::readFile(PathConstant::configFilePath()), "");
    // Read from the preferences object itself: the entry has to be absent, not merely empty.
    EXPECT_EQ(prefs_->object("ui.selected_location_key"), std::nullopt);
    EXPECT_EQ(LocalStorage::getString(config::StorageKeys::account), "a@b.c");  // remembered
  }
}

TEST_F(SignOutTest, EveryConnectionChangeIsLogged) {
  fresh();
  GlobalState state;
  state.init();
  int accelerations = 0;
  AppServices::instance().setStartAccelerateEvent = [&] { ++accelerations; };
  // The repeated 2 is no change, so four assignments give three log lines: 1, 2, 0.
  for (int code : {1, 2, 2, 0}) state.connectState = ConnectState{code};
  std::vector<std::string> texts;
  for (const auto& line : LoggerManager::instance().readOperationLogs()) {
    // Drops the time and the level tag. find() gives a byte offset and the bracket takes three
    // bytes in UTF-8, hence size() rather than 1.
    texts.push_back(line.substr(line.find("】") + std::string("】").size()));
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{"---connectStateChanged---1", "---connectStateChanged---2",
                                      "---connectStateChanged---0"}));
  // The event fires once over the whole sequence.
  EXPECT_EQ(accelerations, 1);
}

}  // namespace
}  // namespace appcore::global
