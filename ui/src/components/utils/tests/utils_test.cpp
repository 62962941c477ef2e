/*
 * These tests cover the password rule, the relative time texts, the plural forms, the policy links
 * and the device and network queries. The time tests pass a fixed "now", so their results don't
 * depend on the real clock. Each fixture builds on the one before: the base one puts the local
 * storage on a preferences file in the test directory, and the native one adds a fake platform
 * object and empties the device caches, which would otherwise carry answers from one test to the
 * next.
 */
#include "components/utils/utils.hpp"

#include <AppleExtension/user_defaults.hpp>
#include <fstream>

#include "components/utils/device_info.hpp"
#include "config/local_storage.hpp"
#include "kit_fixture.hpp"
#include "platform/platform_native_utils.hpp"
#include "qt_test_env.hpp"

namespace appcore::utils {
namespace {

// The variable exists for its initializer, which registers the environment before main runs.
// GoogleTest owns the object and sets it up ahead of the first test.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute,
                       kDay = 24 * kHour;

class UtilsTest : public components::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(dir_ / "preferences.json");
    // The storage receives a plain pointer, so the fixture keeps the preferences object alive
    // while the test uses it.
    config::LocalStorage::init(prefs_.get());
  }
  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
};

TEST_F(UtilsTest, PasswordRule) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"abc12", false},     // five characters
      {"abc12:", true},     // the colon lies in the range ")" to "_"
      {"Ab[]^;", true},     // so do brackets, caret and semicolon
      {"abc 123", false},   // a blank
      {"abcdéf", false},    // a non-ASCII letter
      {"abcdef\n", false},  // a final line feed: the end is the text's end
      {"abcdef", true},    {"a|b!c@d#", true},
      {"", true},  // with no remembered password the empty text equals the stored one
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(Utils::isCorrectPsw(entry.text), entry.accepted) << "[" << entry.text << "]";
  }
  // Three characters with a blank break the rule twice, so this text can pass only by equality
  // with the stored password.
  config::LocalStorage::setString(Utils::kPasswordKey, "x y");  // the remembered one passes
  EXPECT_TRUE(Utils::isCorrectPsw("x y"));
  config::LocalStorage::setString(Utils::kPasswordKey, std::nullopt);
}

TEST_F(UtilsTest, FormatTimeAgo) {
  // The rows sit at the edges of the units. 364 days are still months (364 / 30 = 12), 365 days
  // make the first year, and 800 / 365 gives 2. A time five minutes in the future reads like one
  // under a minute old.
  const std::pair<std::int64_t, const char*> cases[] = {
      {59 * kSecond, "1 minute ago"},
      {-5 * kMinute, "1 minute ago"},
      {59 * kMinute, "59 minutes ago"},
      {23 * kHour + 59 * kMinute, "23 hours ago"},
      {29 * kDay, "29 days ago"},
      {30 * kDay, "1 month ago"},
      {364 * kDay, "12 months ago"},
      {365 * kDay, "1 year ago"},
      {800 * kDay, "2 years ago"},
      {kHour, "1 hour ago"},
      {kDay, "1 day ago"},
  };
  for (const auto& [ago, text] : cases) {
    EXPECT_EQ(TimeUtils::formatTimeAgo(kNow - ago, kNow), text) << ago;
  }
  i18n::TranslationStore::instance().updateLocale(i18n::Locale{"ja", "", "JP"});
  EXPECT_EQ(TimeUtils::formatTimeAgo(kNow - 3 * kHour, kNow), "3時間前");
}

TEST_F(UtilsTest, CalLastSignIn) {
  // Unlike formatTimeAgo, this text has a zero: 30 seconds give "0 minutes". The other rows show
  // the rounding down, such as 40 days to 1 month, 61 minutes to 1 hour and 90 seconds to 1
  // minute.
  const std::pair<std::int64_t, const char*> cases[] = {
      {40 * kDay, "1 month"},     {30 * kSecond, "0 minutes"}, {400 * kDay, "1 year"},
      {3 * kDay, "3 days"},       {5 * kHour, "5 hours"},      {61 * kMinute, "1 hour"},
      {90 * kSecond, "1 minute"},
  };
  for (const auto& [ago, text] : cases) {
    EXPECT_EQ(Utils::calLastSignIn(kNow - ago, kNow), text) << ago;
  }
}

// Each language's own plural rules pick the form: Russian has three, Arabic six, French counts 0
// as one, Chinese has one form for every count.
TEST_F(UtilsTest, CountsTakeThePluralFormOfTheLanguageShown) {
  struct Case {
    i18n::Locale locale;
    std::int64_t ago;
    const char* timeAgo;
    const char* signedIn;
  };
  // The counts are chosen to hit different forms. In Russian 1, 3 and 5 take three forms, and 21
  // takes that of 1 again; in Arabic 1, 2, 5 and 15 take four. The 21-year row adds six days,
  // about the leap days of such a span, and still divides to 21 (7671 / 365).
  const Case cases[] = {
      {{"ru", "", "RU"}, 365 * kDay, "1 год назад", "1 год"},
      {{"ru", "", "RU"}, 3 * 365 * kDay, "3 года назад", "3 года"},
      {{"ru", "", "RU"}, 5 * 365 * kDay, "5 лет назад", "5 лет"},
      {{"ru", "", "RU"}, 21 * 365 * kDay + 6 * kDay, "21 год назад", "21 год"},
      {{"ar", "", "SA"}, kMinute, "منذ 1 دقيقة", "1 دقيقة"},
      {{"ar", "", "SA"}, 2 * kMinute, "منذ 2 دقيقتين", "2 دقيقتين"},
      {{"ar", "", "SA"}, 5 * kMinute, "منذ 5 دقائق", "5 دقائق"},
      {{"ar", "", "SA"}, 15 * kMinute, "منذ 15 دقيقة", "15 دقيقة"},
      {{"fr", "", "FR"}, kHour, "il y a 1 heure", "1 heure"},
      {{"fr", "", "FR"}, 2 * kHour, "il y a 2 heures", "2 heures"},
      {{"zh", "", "CN"}, kDay, nullptr, nullptr},
      {{"it", "", "IT"}, kDay, "1 day ago", "1 day"},  // no Italian table: English, and its rules
  };
  for (const auto& entry : cases) {
    i18n::TranslationStore::instance().updateLocale(entry.locale);
    const std::string shown = entry.locale.toString();
    // A row without texts is compared with the translation table itself, so rewording that table
    // does not break the test.
    if (!entry.timeAgo) {  // the one form: the table's own text
      EXPECT_EQ(TimeUtils::formatTimeAgo(kNow - entry.ago, kNow), i18n::tr("daysAgo", {"1"}))
          << shown;
      EXPECT_EQ(Utils::calLastSignIn(kNow - entry.ago, kNow), "1 " + i18n::tr("days")) << shown;
      continue;
    }
    EXPECT_EQ(TimeUtils::formatTimeAgo(kNow - entry.ago, kNow), entry.timeAgo) << shown;
    EXPECT_EQ(Utils::calLastSignIn(kNow - entry.ago, kNow), entry.signedIn) << shown;
  }
}

TEST_F(UtilsTest, RtlFollowsTheCurrentLanguage) {
  // The language the fixture starts with is written left to right; the switch to Arabic must show
  // at the next call.
  EXPECT_FALSE(Utils::isRtlLanguages());
  i18n::TranslationStore::instance().updateLocale(i18n::Locale{"ar", "", "SA"});
  EXPECT_TRUE(Utils::isRtlLanguages());
}

TEST_F(UtilsTest, PolicyLinksAndTheLauncher) {
  // Only the ends are compared, because the origin in front of them comes from the build settings.
  EXPECT_TRUE(Constant::privacyPolicyUri().toString().endsWith("/privacy-policy"));
  EXPECT_TRUE(Constant::termsServiceUri().toString().endsWith("/terms-of-use"));
  EXPECT_EQ(Constant::accountCancellationPolicyUri().scheme(), "https");
  EXPECT_GT(Utils::getAppVersionCode(), 0);
}

// The fake answers without asking the system. It counts the version queries so that a test can
// tell a cached answer from a fresh one, and its interface list can be changed between calls.
class FakeNative : public platform::MacOsNativeUtils {
 public:
  QCoro::Task<std::optional<std::string>> getSystemVersion() override {
    ++versionCalls;
    co_return std::string("12.7");
  }
  QCoro::Task<std::vector<std::string>> getNetworkInterfaceList() override { co_return interfaces; }
  int versionCalls = 0;
  std::vector<std::string> interfaces;
};

class NativeTest : public UtilsTest {
 protected:
  void SetUp() override {
    UtilsTest::SetUp();
    native_ = std::make_shared<FakeNative>();
    platform::PlatformNativeUtils::init(native_);
    // The client version is kept for the whole process. Without this reset an answer cached by an
    // earlier test could be returned, and the fake would never be asked.
    DeviceUtils::resetCaches();
  }
  std::shared_ptr<FakeNative> native_;
};

TEST_F(NativeTest, IsVpnActiveMatchesSubstringsAndLogsTheList) {
  const std::vector<std::string> words{"tap", "tun", "ppp", "ipsec"};
  struct Case {
    std::vector<std::string> interfaces;
    bool active;
  };
  // "utun2" counts because it contains "tun"; a match at the start of the name is not needed. An
  // empty list is inactive.
  const Case cases[] = {{{"en0", "utun2"}, true}, {{"lo", "eth0"}, false}, {{}, false}};
  for (const auto& entry : cases) {
    native_->interfaces = entry.interfaces;
    EXPECT_EQ(appcore::testing::await(NetworkUtils::isVpnActive(words)), entry.active);
  }
  // Each call logs one line in call order, the empty list included.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"---isVpnActive interfaces [en0, utun2]",
                                                  "---isVpnActive interfaces [lo, eth0]",
                                                  "---isVpnActive interfaces []"}));
  EXPECT_FALSE(appcore::testing::await(NetworkUtils::getSimCountryCode()));
}

TEST_F(NativeTest, ClientVersionIsAskedOnce) {
  const auto vendor = dir_ / "sys_vendor";
  std::filesystem::create_directories(dir_);
  // The blank and the line feed after the name must not reach the client version expected below.
  // The temporary stream is closed at the end of this statement, so the text is on disk before it
  // is read.
  std::ofstream(vendor) << "LENOVO \n";
  DeviceUtils::setBrandFile(vendor);
  EXPECT_EQ(appcore::testing::await(DeviceUtils::getClientVersion()),
            "LENOVO_Linux_12.7/Zyvra_" + Utils::getAppVersionName());
  // A second request must leave the count at one, which shows that the answer came from the cache.
  appcore::testing::await(DeviceUtils::getClientVersion());
  EXPECT_EQ(native_->versionCalls, 1);

  // The brand is asked for directly here, since the client version is cached. A file that can't be
  // found gives the fallback name.
  DeviceUtils::setBrandFile(dir_ / "missing");
  EXPECT_EQ(appcore::testing::await(DeviceUtils::getDeviceBrand()), "Linux");
}

}  // namespace
}  // namespace appcore::utils
