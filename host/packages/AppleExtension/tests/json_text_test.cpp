/*
 * Checks the conversions between JSON values, their text and the bytes of tunnel messages. Parsing
 * accepts only objects and arrays, writing accepts only dictionaries, and a tunnel message may
 * hold text, raw bytes or a JSON container. Input that does not fit gives an empty optional
 * instead of an exception, so the tests compare with nullopt.
 */
#include "AppleExtension/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "AppleExtension/tunnel_message.hpp"

namespace zyvra::apple_extension {
namespace {

using nlohmann::json;

TEST(JsonText, ParsesOnlyContainers) {
  struct Case {
    std::string_view text;
    bool object, dictionary, array;
  };
  // A bare 5 or "text" is valid JSON but no container, so all three parsers refuse it. The last
  // text is refused because the byte 0xff cannot occur in UTF-8.
  const Case cases[] = {
      {R"({"a":[1,2]})", true, true, false},
      {"[1, {\"b\": null}]", true, false, true},
      {"5", false, false, false},
      {R"("text")", false, false, false},
      {"{", false, false, false},
      {"", false, false, false},
      {"{\"a\":\"\xff\"}", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JSONObject(c.text).has_value(), c.object);
    EXPECT_EQ(JSONDictionary(c.text).has_value(), c.dictionary);
    EXPECT_EQ(JSONArray(c.text).has_value(), c.array);
  }
  auto parsed = JSONDictionary(R"({"list":[1]})");
  ASSERT_TRUE(parsed);
  (*parsed)["list"].push_back(2);  // what comes back can be changed in place
  EXPECT_EQ((*parsed)["list"], json({1, 2}));
}

TEST(JsonText, WritesDictionaries) {
  EXPECT_EQ(toJSONString(json::object(), false), "{}");
  EXPECT_EQ(toJSONString(json{{"a", 1}}, false), R"({"a":1})");
  EXPECT_EQ(toJSONString(json{{"a", 1}}, true), "{\n  \"a\": 1\n}");
  EXPECT_EQ(toJSONString(json::array(), false), std::nullopt);
  // JSON has no form for NaN and its text must be UTF-8, so neither value can be written.
  EXPECT_EQ(toJSONString(json{{"a", std::nan("")}}, false), std::nullopt);
  EXPECT_EQ(toJSONString(json{{"a", "\xff"}}, false), std::nullopt);
}

TEST(JsonText, TunnelMessages) {
  EXPECT_EQ(fromTunnelMsg(TunnelMessage(std::string("abc"))), (Bytes{0x61, 0x62, 0x63}));
  EXPECT_EQ(fromTunnelMsg(TunnelMessage(Bytes{0xff, 0x00})), (Bytes{0xff, 0x00}));
  EXPECT_EQ(fromTunnelMsg(TunnelMessage(json{{"k", "v"}})), toBytes(R"({"k":"v"})"));
  EXPECT_EQ(fromTunnelMsg(TunnelMessage(json::array({1}))), toBytes("[1]"));
  EXPECT_EQ(fromTunnelMsg(std::nullopt), std::nullopt);
  EXPECT_EQ(fromTunnelMsg(TunnelMessage(json(3))), std::nullopt);
  // 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. Text is checked for this,
  // while the raw bytes 0xff 0x00 above pass unchanged.
  EXPECT_EQ(fromTunnelMsg(TunnelMessage(std::string("\xc3\x28"))), std::nullopt);

  EXPECT_EQ(tunnelMsgStr(toBytes("h\u00e9")), "h\u00e9");
  EXPECT_EQ(tunnelMsgStr(Bytes{0xc3, 0x28}), std::nullopt);
  EXPECT_EQ(tunnelMsgJSON(toBytes(R"({"n":1})")), (json{{"n", 1}}));
  // An array can be sent as a message, but reading one back as JSON accepts only a dictionary.
  EXPECT_EQ(tunnelMsgJSON(toBytes("[1]")), std::nullopt);
}

}  // namespace
}  // namespace zyvra::apple_extension
