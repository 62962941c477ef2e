/*
 * Checks encodeQueryValue() under both query rules: first the exact text each rule yields, then
 * that QUrlQuery decodes the result back to the original. In the table the two rules part ways
 * only on the row of punctuation such as @ and /, which backEnd leaves bare and unreservedOnly
 * escapes.
 */
#include "network/query_encoding.hpp"

#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

namespace appcore::network {
namespace {

TEST(QueryEncodingTest, EachRuleEncodesWhatItsReaderNeeds) {
  struct Case {
    std::string_view value;
    std::string backEnd;
    std::string unreservedOnly;
  };
  const Case cases[] = {
      {"NL", "NL", "NL"},
      {"a.b-c_d~e", "a.b-c_d~e", "a.b-c_d~e"},
      {"@/?:!$'()*,;", "@/?:!$'()*,;", "%40%2F%3F%3A%21%24%27%28%29%2A%2C%3B"},
      {"a b&c+d#e=f%g", "a%20b%26c%2Bd%23e%3Df%25g", "a%20b%26c%2Bd%23e%3Df%25g"},
      {"Zürich", "Z%C3%BCrich", "Z%C3%BCrich"},
      {"tab\there", "tab%09here", "tab%09here"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeQueryValue(c.value, QueryRule::backEnd), c.backEnd) << c.value;
    EXPECT_EQ(encodeQueryValue(c.value, QueryRule::unreservedOnly), c.unreservedOnly) << c.value;
  }
}

// Whatever the rule, a reader of the query gets the value back as it was.
TEST(QueryEncodingTest, AQueryReaderGetsTheValueBack) {
  // The values hold & and =, so a missing escape would cut v short or add a parameter; w behind it
  // shows that v ends where it should.
  for (const std::string_view value : {"a b&c+d#e=f%g", "Zürich/@?:", "x=1&y=2"}) {
    for (const auto rule : {QueryRule::backEnd, QueryRule::unreservedOnly}) {
      const QUrl url(QString::fromStdString(
          "https://example.invalid/p?v=" + encodeQueryValue(value, rule) + "&w=2"));
      const QUrlQuery query(url);
      EXPECT_EQ(query.queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded).toStdString(), value);
      EXPECT_EQ(query.queryItemValue(QStringLiteral("w")), QStringLiteral("2"));
    }
  }
}

}  // namespace
}  // namespace appcore::network
