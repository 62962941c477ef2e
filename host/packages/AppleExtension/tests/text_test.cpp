/*
 * Checks the text helpers: strict IPv4 validation, and length, first, last and find counted in
 * characters as a reader sees them instead of in bytes. The cases mix combining accents, emoji and
 * broken UTF-8, where the two counts differ.
 */
#include "AppleExtension/text.hpp"

#include <gtest/gtest.h>

namespace zyvra::apple_extension {
namespace {

TEST(Text, IPv4Texts) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Valid means exactly four decimal parts from 0 to 255, without leading zeros and with nothing
  // around them, not even a space, a line break or a combining accent.
  const Case cases[] = {
      {"192.168.0.1", true},    {"0.0.0.0", true},       {"255.255.255.255", true},
      {"256.1.1.1", false},     {"01.2.3.4", false},     {"1.2.3", false},
      {"1.2.3.4.5", false},     {"192.168.0.1 ", false}, {" 192.168.0.1", false},
      {"1.2.3.4\u0301", false}, {"1.2.3.4\n", false},    {"", false},
      {"1.2.3.-4", false},      {"1.2.3.4/24", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidIPv4(c.text), c.valid) << '"' << c.text << '"';
}

TEST(Text, CountsUserPerceivedCharacters) {
  EXPECT_EQ(length("e\u0301"), 1u);
  EXPECT_EQ(length(""), 0u);
  EXPECT_EQ(length("abc"), 3u);
  EXPECT_EQ(length("\U0001F1E8\U0001F1F3\U0001F44D\U0001F3FD"), 2u);  // a flag and a toned hand
  EXPECT_EQ(length("\r\n"), 1u);
  // A byte that is not UTF-8 counts as one character. The literal is split because "\xffb" would
  // read the b as another hex digit.
  EXPECT_EQ(length("a\xff"
                   "b"),
            3u);

  EXPECT_EQ(firstChar(""), std::nullopt);
  EXPECT_EQ(lastChar(""), std::nullopt);
  EXPECT_EQ(firstChar("e\u0301x"), "e\u0301");
  EXPECT_EQ(lastChar("xe\u0301"), "e\u0301");
}

TEST(Text, FindComparesWholeCharacters) {
  EXPECT_EQ(find("abc", "c"), 2u);
  // The result is a character index: the accented e takes three bytes but counts as one, so the
  // plain e is at 1.
  EXPECT_EQ(find("e\u0301e", "e"), 1u);       // the accented e is not an e
  EXPECT_EQ(find("xe\u0301", "\u00e9"), 1u);  // composed and decomposed are one character
  EXPECT_EQ(find("abc", "d"), std::nullopt);
  EXPECT_EQ(find("", "a"), std::nullopt);
}

}  // namespace
}  // namespace zyvra::apple_extension
