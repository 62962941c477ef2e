/*
 * Checks where bundle values come from: raw entries, their translations, or the strings table of
 * the process-wide main bundle. The bundles are built from JSON written in the tests. Missing keys
 * and values that are not text are covered as well.
 */
#include "AppleExtension/bundle.hpp"

#include <gtest/gtest.h>

namespace zyvra::apple_extension {
namespace {

using nlohmann::json;

TEST(Bundle, RawEntriesAndLookupsReadTheirOwnSources) {
  // The first object holds the raw entries, the second the translated ones. Two keys are in both
  // with different values, so the result shows which source a getter reads.
  const Bundle bundle(json{{"CFBundleName", "Zyvra"},
                           {"CFBundleExecutable", "Zyvra"},
                           {"CFBundleIdentifier", "com.zyvra.zyvra-mac"},
                           {"CFBundleShortVersionString", "2.1.0"},
                           {"CFBundleVersion", 210},
                           {"CFBundleDisplayName", "Zyvra"}},
                      json{{"CFBundleName", "Zyvra FR"}, {"CFBundleDisplayName", "Zyvra FR"}});
  EXPECT_EQ(bundle.bundleName(), "Zyvra FR");   // the translation wins for lookups
  EXPECT_EQ(bundle.appDisplayName(), "Zyvra");  // never for raw entries
  EXPECT_EQ(bundle.namespaceName(), "Zyvra");
  EXPECT_EQ(bundle.appBundleIdentifier(), "com.zyvra.zyvra-mac");
  EXPECT_EQ(bundle.bundleShortVersion(), "2.1.0");
  EXPECT_EQ(bundle.bundleVersion(), "");  // a number is no text
  // The lookup by key tells an unusable value apart with nullopt, where the getter above gives an
  // empty string.
  EXPECT_EQ(bundle.stringForInfoDictionaryKey("CFBundleVersion"), std::nullopt);
  EXPECT_EQ(bundle.stringForInfoDictionaryKey("Missing"), std::nullopt);
  EXPECT_FALSE(bundle.isSandboxed());

  const Bundle empty;
  EXPECT_EQ(empty.appDisplayName(), "");
  EXPECT_EQ(empty.appBundleIdentifier(), "");
}

TEST(Bundle, MainBundleAndStringsTable) {
  Bundle::setMain(Bundle(json{{"CFBundleIdentifier", "com.zyvra.zyvra-mac.Helper"}}, json::object(),
                         {{"OK", "Valider"}}));
  auto main = Bundle::main();
  EXPECT_EQ(main->appBundleIdentifier(), "com.zyvra.zyvra-mac.Helper");
  EXPECT_EQ(main->localizedString("OK"), "Valider");
  // A title missing from the table comes back as the key itself, or as the fallback if one is
  // given.
  EXPECT_EQ(main->localizedString("Cancel"), "Cancel");
  EXPECT_EQ(main->localizedString("Cancel", "Abort"), "Abort");
  // The bundle fetched earlier keeps its identifier, while a new call to main() sees the empty
  // one. This also clears the main bundle for later tests.
  Bundle::setMain(Bundle());
  EXPECT_EQ(main->appBundleIdentifier(), "com.zyvra.zyvra-mac.Helper");  // a held copy stays
  EXPECT_EQ(Bundle::main()->appBundleIdentifier(), "");
}

}  // namespace
}  // namespace zyvra::apple_extension
