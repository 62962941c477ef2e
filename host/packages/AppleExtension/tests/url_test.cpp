/*
 * Checks the URL type: file paths are percent-encoded on the way in and decoded on request,
 * components are appended, and references are parsed. Parsing gives an empty optional for
 * malformed text, but accepts a relative reference.
 */
#include "AppleExtension/url.hpp"

#include <gtest/gtest.h>

namespace zyvra::apple_extension {
namespace {

TEST(Url, FilePathsEncodeAndDecode) {
  // The space becomes %20 and the # becomes %23; left as it is, the # would start a fragment and
  // cut the path short.
  const Url file = Url::fileURLPath("/tmp/a b/c#d");
  EXPECT_EQ(file.string(), "file:///tmp/a%20b/c%23d");
  EXPECT_EQ(file.urlPath(true), "/tmp/a%20b/c%23d");
  EXPECT_EQ(file.urlPath(false), "/tmp/a b/c#d");
  EXPECT_TRUE(file.isFileURL());
  EXPECT_FALSE(file.hasDirectoryPath());
  EXPECT_TRUE(Url::fileURLPath("/tmp/dir/").hasDirectoryPath());
  // A relative path is made absolute before it is stored.
  EXPECT_TRUE(Url::fileURLPath("relative").urlPath(false).starts_with('/'));
}

TEST(Url, AppendingPathAddsComponents) {
  const Url base = Url::fileURLPath("/data");
  // Components are joined by exactly one slash, whether the base ends with one, the addition
  // begins with one, or neither does.
  EXPECT_EQ(base.appendingPath("x y").urlPath(false), "/data/x y");
  EXPECT_EQ(base.appendingPath("/sub/dir/").string(), "file:///data/sub/dir/");
  EXPECT_EQ(Url::fileURLPath("/data/").appendingPath("f").string(), "file:///data/f");
  EXPECT_EQ(base.appendingPath("").string(), base.string());
}

TEST(Url, ParsesReferences) {
  EXPECT_TRUE(Url::parse("https://dns.google/dns-query")->hasHost());
  EXPECT_FALSE(Url::parse("1.1.1.1")->hasHost());  // a relative reference
  EXPECT_EQ(Url::parse("::bad"), std::nullopt);
}

}  // namespace
}  // namespace zyvra::apple_extension
