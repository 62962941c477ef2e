/*
 * Tests which locale is chosen from the stored preference and the system's locale, and how the
 * languages page stores and applies a tap. The fixture gives each test fresh preferences and logs
 * in a temporary directory and replaces the system locale with a fixed one. The translation store
 * is a singleton, so its state is reset before each test. The last test needs none of this and
 * checks the conversion from Qt locales alone.
 */
#include "internationalization/languages.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <AppleExtension/user_defaults.hpp>
#include <filesystem>

#include "config/local_storage.hpp"
#include "global/logger_manager.hpp"
#include "internationalization/languages_logic.hpp"
#include "internationalization/translation_store.hpp"
#include "qt_test_env.hpp"

namespace appcore::i18n {
namespace {

namespace fs = std::filesystem;

class LanguagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory;
    // leftovers of an earlier run are removed first.
    dir_ = fs::temp_directory_path() / ("appcore-languages-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    prefs_ = std::make_unique<zyvra::apple_extension::UserDefaults>(dir_ / "preferences.json");
    // The storage gets a plain pointer, and prefs_ stays the owner.
    config::LocalStorage::init(prefs_.get());
    global::LoggerManager::instance().initWithConfigDir(dir_.string());
    // Takes away the locale an earlier test left in the shared store, so tr gives keys again.
    TranslationStore::instance().install(std::nullopt);
    setSystem("en_US");
  }
  void TearDown() override {
    // An empty source ends the override, so the next test does not inherit this one's system
    // locale.
    Languages::setSystemLocaleSource({});
    fs::remove_all(dir_);
  }
  void setSystem(const char* text) {
    const Locale locale = Locale::parse(text);
    // Captured by value, because the source is called after this function has returned.
    Languages::setSystemLocaleSource([locale] { return locale; });
  }
  std::vector<std::string> logLines() {
    std::vector<std::string> texts;
    for (const auto& line : global::LoggerManager::instance().readOperationLogs()) {
      const auto at = line.find("】");
      // The closing bracket takes three bytes in UTF-8, so +3 lands on the first byte after it. A
      // line without one is kept whole.
      texts.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return texts;
  }

  fs::path dir_;
  std::unique_ptr<zyvra::apple_extension::UserDefaults> prefs_;
};

TEST_F(LanguagesTest, SystemLocalesWithoutAStoredChoice) {
  struct Case {
    const char* system;
    const char* current;
  };
  // A language of the list takes the list's own locale whatever the country, so pt_BR gives pt_PT.
  // Of the Chinese names here, only zh_CN and zh_Hans_SG give simplified; plain zh and zh_SG give
  // traditional. Italian is not in the list and stays as it is.
  const Case cases[] = {
      {"ja_JP", "ja_JP"}, {"pt_BR", "pt_PT"}, {"en_GB", "en_US"},      {"zh_Hans_SG", "zh_CN"},
      {"zh_SG", "zh_TW"}, {"zh_CN", "zh_CN"}, {"zh_Hant_TW", "zh_TW"}, {"zh_HK", "zh_TW"},
      {"zh", "zh_TW"},    {"in_ID", "id_ID"}, {"it_IT", "it_IT"},      {"ar_EG", "ar_SA"},
  };
  for (const auto& entry : cases) {
    setSystem(entry.system);
    EXPECT_EQ(Languages::currentLocale().toString(), entry.current) << entry.system;
  }
}

TEST_F(LanguagesTest, ItalianStaysItalianAndShowsEnglish) {
  setSystem("it_IT");
  TranslationStore::instance().updateLocale(Languages::currentLocale());
  // No entry serves Italian, so the text comes from the en_US fallback while the store's locale
  // remains it_IT.
  EXPECT_EQ(tr("cancel"), "Cancel");
  EXPECT_EQ(TranslationStore::instance().locale()->toString(), "it_IT");
}

TEST_F(LanguagesTest, StoredChoiceWinsAndAnUnknownTextMeansEnglish) {
  setSystem("ja_JP");
  config::LocalStorage::setString("language", "de_DE");
  EXPECT_EQ(Languages::currentLocale().toString(), "de_DE");
  config::LocalStorage::setString("language", "de-DE");  // compared exactly
  // A stored text that names no language gives English, not the system's ja_JP.
  EXPECT_EQ(Languages::currentLocale().toString(), "en_US");
  EXPECT_FALSE(Languages::fromLocaleString("de-DE"));
  EXPECT_FALSE(Languages::fromLocaleString(""));
  EXPECT_EQ(Languages::fromLocaleString("ms_MY"), Language::malaysian);
}

TEST_F(LanguagesTest, EverySystemLocaleCallLogs) {
  setSystem("pt_BR");
  Languages::systemLocale();
  Languages::currentLocale();
  config::LocalStorage::setString("language", "fr_FR");
  Languages::currentLocale();  // a stored choice asks nothing of the system
  // One line comes from the direct call and one from currentLocale without a stored choice; the
  // last call adds none.
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"---UI return locale: pt_BR", "---UI return locale: pt_BR"}));
}

TEST_F(LanguagesTest, ValuesAndTheirTextForms) {
  ASSERT_EQ(Languages::values().size(), 15u);
  EXPECT_EQ(Languages::toString(Language::english), "Languages.english");
  EXPECT_EQ(Languages::info(Language::arabic).displayName, "العربية");
  // Arabic is declared after English, so comparing the enum's numbers would give the opposite
  // sign.
  EXPECT_LT(Languages::compareTo(Language::arabic, Language::english), 0);  // ar_SA < en_US
  EXPECT_EQ(Languages::compareTo(Language::thai, Language::thai), 0);
}

TEST_F(LanguagesTest, PageRowsStoreApplyAndRebuild) {
  setSystem("ja_JP");
  LanguagesLogic logic;
  logic.onInit();
  EXPECT_EQ(logic.markedRow(), 0);        // no choice: the system row
  EXPECT_EQ(tr("language"), "language");  // no locale installed yet

  // The shared store goes on counting from test to test, so only the difference from this value
  // means something.
  const int before = TranslationStore::instance().revision();
  logic.tapRow(6);  // Arabic
  EXPECT_EQ(logic.markedRow(), 6);
  // The key "language" is kept in the preferences under "ui.language".
  EXPECT_EQ(prefs_->object("ui.language"), nlohmann::json("ar_SA"));
  EXPECT_EQ(tr("language"), "اللغة");
  EXPECT_GT(TranslationStore::instance().revision(), before);

  logic.tapRow(6);  // the marked row again stores and applies again
  // Each tap must raise the revision by exactly one, even when the locale stays the same.
  EXPECT_EQ(TranslationStore::instance().revision(), before + 2);

  logic.tapRow(0);  // back to the system: the key goes, Japanese applies at once
  EXPECT_EQ(logic.markedRow(), 0);
  EXPECT_FALSE(prefs_->object("ui.language"));
  EXPECT_EQ(tr("language"), "言語");
  EXPECT_EQ(logLines().back(), "---UI return locale: ja_JP");

  config::LocalStorage::setString("language", "xx_XX");
  // A new controller, since the stored text is read only in onInit.
  LanguagesLogic reopened;
  reopened.onInit();
  EXPECT_EQ(reopened.markedRow(), 0);  // a text naming no language marks the system row
}

// Qt implies Hans for zh_SG, so no script is shown there. Hong Kong implies Hant and Serbia Cyrl,
// so Hans and Latn in those names differ from the implied script and must survive.
TEST(LocaleFromQt, ScriptOnlyWhereTheNameNeedsIt) {
  EXPECT_EQ(Locale::fromQLocale(QLocale("zh_SG")).toString(), "zh_SG");
  EXPECT_EQ(Locale::fromQLocale(QLocale("zh_Hans_HK")).toString(), "zh_Hans_HK");
  EXPECT_EQ(Locale::fromQLocale(QLocale("en_GB")).toString(), "en_GB");
  EXPECT_EQ(Locale::fromQLocale(QLocale("sr_Latn_RS")).toString(), "sr_Latn_RS");
  EXPECT_EQ(Locale::fromQLocale(QLocale::c()).toString(), "und");
}

}  // namespace
}  // namespace appcore::i18n
