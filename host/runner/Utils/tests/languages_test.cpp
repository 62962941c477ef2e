/*
 * Checks the way from a locale text to a language, from a language to its code and back, and from
 * the stored language to the list under kAppleLanguagesKey. The first two are plain lookups;
 * updateLanguage joins them, reading one key of a preference store and writing or removing
 * another.
 */
#include "Utils/languages.hpp"

#include <gtest/gtest.h>

#include "support/shell_test_support.hpp"

namespace zyvra {
namespace {

using languages::fromLocaleString;

// For Chinese the script alone does not decide: zh_Hans_CN is simplified but zh_Hans_SG is
// traditional, as is a bare zh. Elsewhere the part before the underscore counts, so pt_BR is
// Portuguese. An unknown language such as xx becomes English, while an empty first part, as in
// "_CN", gives none.
TEST(LanguagesTest, LocaleTextsGiveTheirLanguage) {
  struct Case {
    std::optional<std::string> locale;
    std::optional<Languages> language;
  } cases[] = {
      {"zh_CN", Languages::simplifiedChinese},
      {"zh_TW", Languages::traditionalChinese},
      {"zh_HK", Languages::traditionalChinese},
      {"zh_MO", Languages::traditionalChinese},
      {"zh_Hans_CN", Languages::simplifiedChinese},
      {"zh_Hant_TW", Languages::traditionalChinese},
      {"zh_Hans_SG", Languages::traditionalChinese},
      {"zh", Languages::traditionalChinese},
      {"zh-Hans", Languages::simplifiedChinese},
      {"en_US", Languages::english},
      {"pt_BR", Languages::portuguese},
      {"ms", Languages::malaysian},
      {"ar", Languages::arabic},
      {"xx", Languages::english},
      {"EN", Languages::english},
      {"", std::nullopt},
      {"_CN", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromLocaleString(c.locale), c.language) << c.locale.value_or("(none)");
  }
}

TEST(LanguagesTest, CodesRoundTripAndAnUnknownCodeIsEnglish) {
  // Walks the values from 0 to malaysian, so an enumerator placed after malaysian would need a new
  // bound here.
  for (int i = 0; i <= static_cast<int>(Languages::malaysian); ++i) {
    const auto language = static_cast<Languages>(i);
    EXPECT_EQ(languages::fromCode(languages::code(language)), language);
  }
  EXPECT_EQ(languages::code(Languages::traditionalChinese), "zh-Hant");
  // Codes are matched with their case: "zh-Hans" is a code, "ZH-HANS" is unknown.
  EXPECT_EQ(languages::fromCode("ZH-HANS"), Languages::english);
}

TEST(LanguagesTest, UpdateWritesTheOneCodeOrRemovesTheList) {
  testing_support::TempFolder temp;
  apple_extension::UserDefaults defaults(temp / "preferences.json");
  struct Case {
    std::optional<nlohmann::json> stored;
    std::optional<nlohmann::json> appleLanguages;
  } cases[] = {
      {"zh_CN", nlohmann::json::array({"zh-Hans"})},
      {"zh_HK", nlohmann::json::array({"zh-Hant"})},
      {"ko", nlohmann::json::array({"ko"})},
      {"", std::nullopt},
      {"_x", std::nullopt},
      {42, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row starts from a list that none of them expects, so a list left untouched fails both
    // the replacing and the removing rows.
    ASSERT_TRUE(defaults.set(languages::kAppleLanguagesKey, nlohmann::json::array({"old"})));
    if (c.stored) {
      defaults.set(languages::spKeyLanguage, *c.stored);
    } else {
      defaults.remove(languages::spKeyLanguage);
    }
    languages::updateLanguage(defaults);
    // A second store on the same file shows what reached the disk, not what the first one holds in
    // memory.
    apple_extension::UserDefaults reread(temp / "preferences.json");
    EXPECT_EQ(reread.object(languages::kAppleLanguagesKey), c.appleLanguages)
        << (c.stored ? c.stored->dump() : "(none)");
  }
}

}  // namespace
}  // namespace zyvra
