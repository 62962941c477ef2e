/*
 * Tests the path from a locale and a key to the shown text, and the table data behind it. The
 * lookup tests run on a store of their own, go through the full match, the language match and the
 * English fallback, and end at the key itself. The table tests read the real resource files and
 * check that the languages hold the same keys and the same number of placeholders. The rest cover
 * the filling of placeholders and the right-to-left languages.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "internationalization/messages.hpp"
#include "internationalization/translation_store.hpp"
#include "qt_test_env.hpp"

namespace appcore::i18n {
namespace {

// A variable at namespace scope makes the registration run before main starts the tests.
// GoogleTest takes ownership of the environment and deletes it.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// Each test gets a new store with tables and fallback installed but no locale, so nothing passes
// through the shared instance.
class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.install(std::nullopt); }
  // Sets the locale and then looks up, so the store keeps this locale until the next call.
  std::string lookup(const char* locale, std::string_view key) {
    store_.updateLocale(Locale::parse(locale));
    return store_.tr(key);
  }
  TranslationStore store_;
};

TEST_F(TranslationTest, LocalesReachTheirTablesByTheRulesOrder) {
  struct Case {
    const char* locale;
    const char* text;  // of "cancel"
  };
  // Apart from zh_CN, these cases have no full entry. Even en_US misses, because the key is plain
  // "en", and gets there by its language.
  const Case cases[] = {
      {"ja_JP", "キャンセル"},  // no full entry: the Japanese table by language
      {"en_GB", "Cancel"},     {"en_US", "Cancel"},
      {"pt_BR", "Cancelar"},  // Portuguese whatever the country
      {"zh_CN", "取消"},      // simplified and traditional spell this alike
      {"in_ID", "Batal"},     // the deprecated code counts as Indonesian
      {"it_IT", "Cancel"},    // no Italian table: English
  };
  for (const auto& entry : cases)
    EXPECT_EQ(lookup(entry.locale, "cancel"), entry.text) << entry.locale;

  // "connect" tells the two Chinese tables apart: 连接 / 連線.
  const std::pair<const char*, const char*> chinese[] = {
      {"zh_CN", "连接"}, {"zh", "連線"},    {"zh_SG", "連線"}, {"zh_Hans_SG", "連線"},
      {"zh_HK", "連線"}, {"zh_MO", "連線"}, {"zh_TW", "連線"}, {"zh_Hans_CN", "连接"}};
  // The script plays no part in the lookup. zh_Hans_SG is searched as zh_SG, finds no entry and
  // falls to the last Chinese one, which is traditional; zh_Hans_CN is searched as zh_CN and
  // matches in full.
  for (const auto& [locale, text] : chinese) EXPECT_EQ(lookup(locale, "connect"), text) << locale;
}

TEST_F(TranslationTest, NoLocaleOrUnknownKeyGivesTheKey) {
  TranslationStore bare;
  // This store was never installed, so it has neither tables nor a locale and returns the key at
  // once.
  EXPECT_EQ(bare.tr("cancel"), "cancel");
  // The key is missing in the Japanese table and in the English fallback too, so both steps are
  // passed before the key comes back.
  EXPECT_EQ(lookup("ja_JP", "noSuchKey"), "noSuchKey");
  EXPECT_EQ(lookup("it_IT", "noSuchKey"), "noSuchKey");
}

TEST(Placeholders, EachArgumentTakesTheFirstRemainingMark) {
  struct Case {
    std::string text;
    std::vector<std::string> arguments;
    std::string expected;
  };
  // Spare arguments are ignored and spare marks stay. In the fifth case the first step gives "%s!
  // and %s"; the next search starts at the beginning again, so "b" lands in the mark that the
  // first argument brought along. The last case shows that "$1" and a backslash have no special
  // meaning.
  const Case cases[] = {
      {"Logged in %s ago", {"3 days"}, "Logged in 3 days ago"},
      {"Logged in %s ago", {}, "Logged in %s ago"},
      {"no mark", {"x"}, "no mark"},
      {"%s and %s", {"a"}, "a and %s"},
      {"%s and %s", {"%s!", "b"}, "b! and %s"},  // an argument's own mark is not protected
      {"%s", {"$1 \\0"}, "$1 \\0"},              // taken literally
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(fillPlaceholders(entry.text, entry.arguments), entry.expected) << entry.text;
  }
}

// Equal sizes together with every English key being found prove that the key sets are the same,
// with no extra key in a translation.
TEST(Tables, AllHoldTheSameKeysWithTheirPlaceholders) {
  const auto english = Messages::table("intlEnglish");
  // The number has to be changed with the tables whenever a key is added or removed.
  ASSERT_EQ(english->size(), 185u);
  for (const auto& name : Messages::tableNames()) {
    const auto table = Messages::table(name);
    ASSERT_EQ(table->size(), english->size()) << name;
    for (const auto& [key, text] : *english) {
      const auto found = table->find(key);
      // An ASSERT, because found is dereferenced below and must not be the end iterator.
      ASSERT_NE(found, table->end()) << name << " lacks " << key;
      const auto marks = [](const std::string& s) {
        std::size_t n = 0;
        // Going on at at + 2 steps over the mark just counted, so "%s%s" counts as two.
        for (auto at = s.find("%s"); at != std::string::npos; at = s.find("%s", at + 2)) ++n;
        return n;
      };
      // Arguments are filled in by position, so a translation with fewer marks would lose a value
      // and one with more would show a bare "%s".
      EXPECT_EQ(marks(found->second), marks(text)) << name << " " << key;
      EXPECT_FALSE(found->second.empty()) << name << " " << key;
    }
  }
}

// Compares the rows in file order, where repeats are still present, with the built table, where
// one text is left for each key.
TEST(Tables, ARepeatedKeyKeepsItsLaterText) {
  const auto rows = Messages::rawTable("intlJapanese");
  std::map<std::string, int> seen;
  for (const auto& [key, text] : rows) ++seen[key];
  // Makes sure the data still holds a repeated key; without one the comparison below would prove
  // nothing.
  EXPECT_EQ(seen["open"], 2);
  std::string last;
  for (const auto& [key, text] : rows) {
    // No break here: the loop runs to the end so that last holds the later of the two texts.
    if (key == "open") last = text;
  }
  EXPECT_EQ(Messages::table("intlJapanese")->at("open"), last);
}

TEST(Tables, MapHoldsSeventeenEntriesAndOneTraditionalTable) {
  const auto map = Messages::keys();
  std::vector<std::string> keys;
  for (const auto& [key, table] : map) keys.push_back(key);
  // The order is compared as well as the keys, because the language match takes the last entry of
  // a language and zh_TW must therefore follow zh_CN.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"en", "zh_CN", "zh_HK", "zh_MO", "zh_TW", "ko", "ja", "ar",
                                      "fr", "de", "pt", "es", "th", "vi", "id", "ru", "ms"}));
  // Compares pointers, not contents: zh_HK at 2 and zh_TW at 4 must share one table object.
  EXPECT_EQ(map[2].second, map[4].second);
}

// The English table against the texts the screens were specified with, to the character.
TEST(Tables, EnglishMatchesTheReferenceTexts) {
  const auto english = Messages::table("intlEnglish");
  const std::pair<const char*, const char*> reference[] = {
      {"loggedTime", "Logged in %s ago"},
      {"version", "version: %s"},
      {"feedBackEmailUs", "Email us:%s"},
      {"minutesAgo", "%s minutes ago"},
      {"hoursAgo", "%s hours ago"},
      {"daysAgo", "%s days ago"},
      {"monthsAgo", "%s months ago"},
      {"yearsAgo", "%s years ago"},
      {"selectUpTo", "You can select up to %s pictures"},
      {"passwordHint", "Passwords must be at least 6 characters."},
      {"passwordInvalid", "Passwords must be at least 8 characters."},
      {"readAgree", "By clicking Sign in or Sign up, you agree to our "},
      {"readAgreeDelete", "I have read and agree to the "},
      {"locationListTips",
       "<p>Using <u>smart mode</u> usually results in better internet speeds.</p>"},
      {"duePolicy", "Due to policy, this service is not\navailable in your country."},
      {"loginLimitedTips",
       "You\u2019ve reached the maximum number of devices that can be logged into Zyvra. To "
       "continue, please choose one device below to log out."},
      {"removeDeviceTips", "Are you sure to remove the following devices\uff1a"},
      {"offlineConfirm", "Are you sure to kick off the device selected?"},
      {"closeProblemConfirm", "Do you want to close this ticket?"},
      {"offline", "The device has been removed from the account."},
      {"otherVpnOpen", "Other vpns detected by the system may have an impact."},
      {"doNotSignInRepeat", "Please don't sign in repeatedly"},
      {"clickAgree", "Please select Agree before SignIn"},
      {"emailEmpty", "Email can not be empty"},
      {"emailInvalid", "Email is invalid"},
      {"passwordEmpty", "Password can not be empty"},
      {"verifyCodeEmpty", "Verification Code can not be empty"},
      {"confirmPasswordEmpty", "Confirm password can not be empty"},
      {"passwordNotMatch", "Passwords do not match."},
      {"newPasswordEmpty", "New password can not be empty"},
      {"oldPasswordEmpty", "Current password can not be empty"},
      {"feedbackContentEmpty", "Please input your suggestions or ideas"},
      {"networkError", "Network error"},
      {"timeOut", "Time out"},
      {"networkDataIsNull", "Get data is empty"},
      {"connectFail", "Connection failed"},
      {"sendCodeSuccess", "Send verify code success"},
      {"signSuccess", "Sign in success"},
      {"signUpSuccess", "Sign up success"},
      {"modifySuccess", "Modify success"},
      {"logoutSuccess", "Logout Success"},
      {"forgotPasswordSuccess", "Your password has been changed successfully!"},
      {"submitSuccess", "Successful"},
      {"deleteAccountSuccess", "Delete account success"},
      {"removeSuccess", "Remove success"},
      {"setSuccess", "Set success"},
      {"emailCopied", "Email address copied"},
      {"copied", "copied"},
      {"warn", "Warn"},
      {"signBlocked", "Blocked from signing in? Tap here"},
      {"homeConnected", "You are protected"},
      {"homeUnconnected", "Unprotected"},
      {"connect", "CONNECT"},
      {"connected", "CONNECTED"},
      {"connecting", "CONNECTING"},
      {"noAccount", "Create a new Zyvra account"},
      {"feedBackContentHint",
       "Your suggestions and ideas are important to us. Let us know what we can do to improve your "
       "experience in Zyvra."},
      {"deleteAccountTips2",
       "-You won't be able to use Zyvra services where you sign in with this account."},
      {"systemLanguage", "System language"},
      {"ok", "Ok"},
      {"loading", "Loading"},
      {"cancel", "Cancel"},
      {"confirm", "Confirm"},
      {"apply", "Connect"},
      {"logout", "Log out"},
  };
  // at() raises for a missing key, which fails the test instead of comparing with an empty text.
  for (const auto& [key, text] : reference) EXPECT_EQ(english->at(key), text) << key;
}

TEST(Rtl, ArabicPersianHebrewPashtoUrduIncludingTheOldHebrewCode) {
  // "iw" counts as Hebrew only because it is mapped to "he" first. "ps" has no country, which does
  // not matter as the language alone decides.
  for (const char* code : {"ar_SA", "fa_IR", "he_IL", "iw_IL", "ps", "ur_PK"}) {
    EXPECT_TRUE(isRtlLanguage(Locale::parse(code))) << code;
  }
  for (const char* code : {"en_US", "zh_TW", "ja_JP"}) {
    EXPECT_FALSE(isRtlLanguage(Locale::parse(code))) << code;
  }
  // Without a locale the answer is left to right.
  EXPECT_FALSE(isRtlLanguage(std::nullopt));
}

}  // namespace
}  // namespace appcore::i18n
