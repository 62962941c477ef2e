/*
 * Checks how a Log record becomes text, a key map and JSON, and how Level converts to and from its
 * text. Optional fields are the common thread: when absent they leave no trace in the description
 * or the map, and a JSON object without them still reads back as a record. The tests share no
 * mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "LoggerKit/log.hpp"

namespace zyvra::logger_kit {
namespace {

const std::string kDashes = "\u2014\u2014";

TEST(LogDescription, JoinsThePartsThatAreThere) {
  struct Case {
    Log log;
    std::string description;
  };
  // The initialisers fill destination, level, message, date, file, function and line, in that
  // order. The dashes separate the message from what precedes it, so a record with a message alone
  // gets none.
  const Case cases[] = {
      {{"d", Level::info, "connected", "2024-05-01T13:04:05.123456", "HelperManager", "startVPN()",
        148},
       "2024-05-01T13:04:05.123456 INFO HelperManager.startVPN():148 " + kDashes + " connected"},
      {{"d", Level::wtf, "m", std::nullopt, "A", "f()", 1}, "WTF A.f():1 " + kDashes + " m"},
      {{"d", std::nullopt, "only", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "only"},
      {{"d", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, ""},
      // A file without a line: no position part.
      {{"d", Level::debug, "m", std::nullopt, "A", "f()", std::nullopt}, "DEBUG " + kDashes + " m"},
      {{"d", std::nullopt, "m", "2024", std::nullopt, std::nullopt, std::nullopt},
       "2024 " + kDashes + " m"},
      // An empty file name is still there: the position starts with the dot.
      {{"d", std::nullopt, "m", std::nullopt, "", "f()", 7}, ".f():7 " + kDashes + " m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.log.description(), c.description);
}

TEST(LogDescriptionMap, HoldsOnlyThePresentKeys) {
  const Log bare{"label", std::nullopt, "hello"};
  const auto map = bare.descriptionMap();
  // Stops the test here on failure, because the lines below dereference the optional.
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("destination"), "label");
  EXPECT_EQ(map->at("message"), "hello");

  const Log full{"label", Level::info, "m", "date", "File", "f()", 12};
  const auto fullMap = full.descriptionMap();
  ASSERT_TRUE(fullMap);
  EXPECT_EQ(fullMap->size(), 7u);
  EXPECT_EQ(fullMap->at("level"), "info");
  EXPECT_TRUE(fullMap->at("line").is_number_integer());
  EXPECT_EQ(fullMap->at("line"), 12);
}

TEST(LogDescriptionMap, IsAbsentWhenTheRecordCannotBeEncoded) {
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the message is not valid
  // UTF-8.
  const Log broken{"label", Level::info, std::string("\xC3\x28", 2)};
  EXPECT_FALSE(broken.descriptionMap());
}

TEST(LogJson, KeepsFieldOrderAndRoundTrips) {
  const Log full{"label", Level::warning, "m", "date", "File", "f()", 12};
  // The raw strings need the x delimiter: the text contains f()" and a plain raw string would end
  // there.
  const std::string expected =
      R"x({"destination":"label","level":"warning","message":"m","date":"date",)x"
      R"x("file":"File","function":"f()","line":12})x";
  EXPECT_EQ(full.toJson().dump(), expected);
  // Parsing into nlohmann::json sorts the keys, so reading back must not depend on the order that
  // toJson wrote.
  EXPECT_EQ(Log::fromJson(nlohmann::json::parse(full.toJson().dump())), full);
  const Log bare{"label", std::nullopt, "m"};
  EXPECT_EQ(Log::fromJson(nlohmann::json::parse(R"({"destination":"label","message":"m"})")), bare);
}

TEST(LogJson, RejectsMissingKeysAndWrongKinds) {
  for (const char* text : {R"({"message":"m"})", R"({"destination":"d"})",
                           R"({"destination":"d","message":"m","level":"loud"})",
                           R"({"destination":"d","message":"m","line":"7"})",
                           R"({"destination":1,"message":"m"})", R"([1])"}) {
    EXPECT_FALSE(Log::fromJson(nlohmann::json::parse(text))) << text;
  }
}

TEST(Level, RawValuesAndOrder) {
  EXPECT_EQ(levelFromRawValue("warning"), Level::warning);
  EXPECT_EQ(levelFromRawValue("Warning"), std::nullopt);
  EXPECT_EQ(levelFromRawValue(""), std::nullopt);
  EXPECT_EQ(rawValue(Level::wtf), "wtf");
  EXPECT_EQ(upperText(Level::verbose), "VERBOSE");
  EXPECT_LT(Level::verbose, Level::debug);
  EXPECT_LT(Level::error, Level::wtf);
}

}  // namespace
}  // namespace zyvra::logger_kit
