/*
 * Checks how JSON values turn into optional C++ values and what a refused conversion leaves in the
 * debug log. The conversions run under a fixture that collects debug lines, and since those lines
 * pile up, a test has to take() them before it judges the next value. A table of delayed calls
 * covers scalars, maps, lists and entities; further tests cover the raising call and the reading
 * of dates. The last test needs no log and holds the name registry against a list kept by hand.
 */
#include "entities/json_convert.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "entities/account_entities.hpp"
#include "entity_test_support.hpp"

namespace appcore::entities {
namespace {

using testing::DebugLinesTest;
using testing::parse;

// A type whose name the registry does not hold.
struct UnregisteredEntity : Entity<UnregisteredEntity> {
  // The table below expects this text twice in one debug line, and the registry test expects a
  // lookup of it to fail, so it must differ from every registered name.
  static constexpr std::string_view kTypeName = "UnregisteredEntity";
  std::optional<std::string> name;
  static constexpr std::tuple kFields{Field{"name", &UnregisteredEntity::name}};
};

// These overloads reduce a result to one comparable text. The added quotes keep the string "443"
// apart from the number 443, and the string "none" apart from no value.
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "none"; }
std::string show(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "none"; }
// The "{}" format writes the shortest exact form, so 5.0 reads "5" and -125.0 reads "-125";
// std::to_string would pad both with six decimals.
std::string show(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "none"; }
std::string show(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "none"; }
// The map row expects "b" ahead of "a", so this text also shows that the conversion keeps the
// order of the keys.
std::string show(const std::optional<JsonMap>& v) { return v ? v->object.dump() : "none"; }
std::string show(const std::optional<JsonList>& v) { return v ? Json(*v).dump() : "none"; }
std::string show(const std::optional<UserInfoResponseData>& v) {
  return v ? v->toString() : "none";
}
// Needed for the unregistered row to compile; that row expects "none", so the toString branch is
// not the one it takes.
std::string show(const std::optional<UnregisteredEntity>& v) { return v ? v->toString() : "none"; }

// Copies the value into a closure and converts only when the closure runs. Converting while the
// table is being built would drop the debug lines of all rows into the first row's take(). The
// overload of show is chosen by T, so a new T needs one.
template <class T>
std::function<std::string()> as(Json value) {
  return [value] { return show(jsonConvert().convert<T>(value)); };
}

// The views point at string literals, which outlive the table; do not fill them from temporary
// strings.
struct Case {
  std::string_view name;
  std::function<std::string()> run;
  std::string_view expected;
  // The start of the one debug line the conversion writes, or empty for none.
  std::string_view debug;
};

using ConvertTest = DebugLinesTest;

// Runs each row once and checks both its text and its debug output. A refusal comes in two kinds:
// a quiet one, such as the integer of "abc", and one that also writes a line, such as the integer
// of NaN. The double of "abc" belongs to the second kind, so the two number types differ on the
// same input.
TEST_F(ConvertTest, CoercionTable) {
  // JSON text has no spelling for NaN or infinity, so these rows pass the number itself instead of
  // going through parse().
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Integers are cut towards zero: "-3.5" gives -3 and -0.5 gives 0. 9223372036854775807 is the
  // largest signed 64-bit value and passes, while 1e19 and 18446744073709551615 lie above it and
  // are refused with a line. For bool, values such as 2, "TRUE" and the real 1.0 give false, not
  // none. A double too large for its type becomes inf and one too small becomes 0, both without a
  // line.
  const Case cases[] = {
      // int
      {"int of integer", as<std::int64_t>(7), "7", ""},
      {"int of text 12", as<std::int64_t>("12"), "12", ""},
      {"int of text 12.9", as<std::int64_t>("12.9"), "12", ""},
      {"int of real 12.9", as<std::int64_t>(12.9), "12", ""},
      {"int of text -3.5", as<std::int64_t>("-3.5"), "-3", ""},
      {"int of real -0.5", as<std::int64_t>(-0.5), "0", ""},
      {"int of text 1e3", as<std::int64_t>("1e3"), "1000", ""},
      {"int of letters", as<std::int64_t>("abc"), "none", ""},
      {"int of empty text", as<std::int64_t>(""), "none", ""},
      {"int of text +7", as<std::int64_t>("+7"), "7", ""},
      {"int of two signs", as<std::int64_t>("+-7"), "none", ""},
      {"int of true", as<std::int64_t>(true), "none", ""},
      {"int of NaN", as<std::int64_t>(kNan), "none", "asT<int> "},
      {"int of Infinity", as<std::int64_t>(-kInf), "none", "asT<int> "},
      {"int of text NaN", as<std::int64_t>("NaN"), "none", "asT<int> "},
      {"int of a real too large", as<std::int64_t>(1e19), "none", "asT<int> "},
      {"int of a large unsigned", as<std::int64_t>(std::uint64_t{18446744073709551615u}), "none",
       "asT<int> "},
      {"int of largest signed", as<std::int64_t>(std::int64_t{9223372036854775807}),
       "9223372036854775807", ""},
      {"int of null", as<std::int64_t>(nullptr), "none", ""},
      // bool
      {"bool of true", as<bool>(true), "true", ""},
      {"bool of text 1", as<bool>("1"), "true", ""},
      {"bool of text true", as<bool>("true"), "true", ""},
      {"bool of integer 1", as<bool>(1), "true", ""},
      {"bool of integer 0", as<bool>(0), "false", ""},
      {"bool of integer 2", as<bool>(2), "false", ""},
      {"bool of text TRUE", as<bool>("TRUE"), "false", ""},
      {"bool of text yes", as<bool>("yes"), "false", ""},
      {"bool of real 1.0", as<bool>(1.0), "false", ""},
      // String
      {"text unchanged", as<std::string>("a b"), "\"a b\"", ""},
      {"text of integer 443", as<std::string>(443), "\"443\"", ""},
      {"text of negative integer", as<std::string>(-5), "\"-5\"", ""},
      {"text of large unsigned", as<std::string>(std::uint64_t{18446744073709551615u}),
       "\"18446744073709551615\"", ""},
      {"text of real 1.0", as<std::string>(1.0), "\"1.0\"", ""},
      {"text of real 7.0", as<std::string>(7.0), "\"7.0\"", ""},
      {"text of real 0.1", as<std::string>(0.1), "\"0.1\"", ""},
      {"text of real 2.5e-8", as<std::string>(2.5e-8), "\"2.5e-08\"", ""},
      {"text of real 1e20", as<std::string>(1e20), "\"100000000000000000000.0\"", ""},
      {"text of real -0.0", as<std::string>(-0.0), "\"-0.0\"", ""},
      {"text of false", as<std::string>(false), "\"false\"", ""},
      {"text of a list", as<std::string>(parse("[1,\"a\"]")), "\"[1,\"a\"]\"", ""},
      // double
      {"double of real", as<double>(2.5), "2.5", ""},
      {"double of integer", as<double>(5), "5", ""},
      {"double of text", as<double>("-1.25e2"), "-125", ""},
      {"double of two signs", as<double>("+-1.5"), "none", "asT<double> "},
      {"double of text 1e400", as<double>("1e400"), "inf", ""},
      {"double of text 1e-400", as<double>("1e-400"), "0", ""},
      {"double of letters", as<double>("abc"), "none", "asT<double> Invalid double: abc "},
      {"double of true", as<double>(true), "none", "asT<double> "},
      // maps, raw lists and entities
      {"map of object", as<JsonMap>(parse(R"({"b":1,"a":2})")), R"({"b":1,"a":2})", ""},
      {"map of text", as<JsonMap>("x"), "none", "asT<Map<String, dynamic>> "},
      {"list of list", as<JsonList>(parse("[1,[2]]")), "[1,[2]]", ""},
      {"list of text", as<JsonList>("x"), "none",
       "asT<List<dynamic>> List<dynamic> unimplemented,you can try running the app again "},
      {"entity of text", as<UserInfoResponseData>("x"), "none", "asT<UserInfoResponseData> "},
      {"entity of object", as<UserInfoResponseData>(parse(R"({"email":"a@b.c","ID":"4"})")),
       R"({"ID":4,"platform":null,"queryPlatform":null,"pickUpDomain":null,"routerName":null,)"
       R"("uuid":null,"email":"a@b.c","groupID":null,"groupName":null,"companyID":null,)"
       R"("companyName":null,"pwdIsNull":null,"isToB":null,"token":null,"newToken":null,)"
       R"("baseToken":null,"loginType":null})",
       ""},
      {"entity of null", as<UserInfoResponseData>(nullptr), "none", ""},
      {"unregistered entity", as<UnregisteredEntity>(Json::object()), "none",
       "asT<UnregisteredEntity> UnregisteredEntity unimplemented,you can try running the app "
       "again "},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows fail at the same few statements.
    SCOPED_TRACE(c.name);
    // This call does the conversion, so it has to come before take().
    EXPECT_EQ(c.run(), c.expected);
    // Taken for quiet rows too, so that an unexpected line is blamed on its own row and not on the
    // next one.
    const auto lines = take();
    if (c.debug.empty()) {
      // The streamed front() is evaluated only when the expectation fails, which means a line
      // exists; an empty vector is not touched.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // An assertion, because the checks below index the first line. A failure here ends the whole
      // test and leaves the later rows unrun.
      ASSERT_EQ(lines.size(), 1u);
      // Only the start is compared, since a stack trace follows. The search for "#0 " begins at
      // the last character of the prefix; the prefix is not empty in this branch, so subtracting 1
      // cannot wrap around.
      EXPECT_TRUE(lines[0].starts_with(c.debug)) << lines[0];
      // The stack trace follows the error's text.
      EXPECT_NE(lines[0].find("#0 ", c.debug.size() - 1), std::string::npos) << lines[0];
    }
  }
}

// Compares the raising call with the outcomes in the table: where convert gives none and writes a
// line, _asT throws; where convert gives a quiet none, _asT returns an empty optional.
TEST_F(ConvertTest, AsTRaisesWhereConvertReturnsNone) {
  EXPECT_THROW(jsonConvert()._asT<double>(Json("abc")), ConvertError);
  EXPECT_THROW(jsonConvert()._asT<std::int64_t>(Json(std::nan(""))), ConvertError);
  // Text that is no number is not an error for integers, although the same text raises for double
  // above.
  EXPECT_EQ(jsonConvert()._asT<std::int64_t>(Json("abc")), std::nullopt);
  // Its own converter behaves exactly like the shared one.
  const JsonConvert own;
  EXPECT_EQ(own.convert<std::int64_t>(Json("12.9")), 12);
  EXPECT_EQ(own.convert<std::string>(Json(1.0)), "1.0");
  // The two throws must leave no line behind either: the error has gone to the caller, and writing
  // it down is left to convert.
  EXPECT_TRUE(take().empty());
}

// Covers three outcomes: text with a zone becomes a UTC instant, malformed text gives none and one
// debug line, and text without a zone is read as local time.
TEST_F(ConvertTest, DateTimeFromIsoText) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  // Midnight UTC of 2 January 2024, to which the rows add hours, minutes and seconds.
  const auto day = sys_days(std::chrono::year(2024) / 1 / 2);
  struct DateCase {
    std::string_view text;
    // Empty marks a text that must be refused.
    std::optional<std::chrono::sys_time<std::chrono::microseconds>> utc;
  };
  // The offset is subtracted to reach UTC: 03:04:05+02:00 is 01:04:05, and 03:04-0130 is 04:34.
  // Separators, seconds and the "T" may be missing in the forms shown. 30 February and hour 25 are
  // refused, not rolled over into the next month or day.
  const DateCase cases[] = {
      {"2024-01-02T03:04:05Z", day + 3h + 4min + 5s},
      {"2024-01-02 03:04:05.25Z", day + 3h + 4min + 5s + 250ms},
      {"20240102T030405Z", day + 3h + 4min + 5s},
      {"2024-01-02T03:04:05+02:00", day + 1h + 4min + 5s},
      {"2024-01-02T03:04-0130", day + 4h + 34min},
      {"2024-02-30", std::nullopt},
      {"2024-01-02T25:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = jsonConvert().convert<DateTime>(Json(c.text));
    // Taken before the branch, so that either outcome leaves an empty buffer for the next row.
    const auto lines = take();
    if (c.utc) {
      // Stops here on none, because the next checks dereference the result.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->time, *c.utc);
      // Holds for rows with a numeric offset as well: the flag tells that the time was brought to
      // UTC, not that the text ended in "Z".
      EXPECT_TRUE(got->isUtc);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_FALSE(got.has_value());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("asT<DateTime> ")) << lines[0];
    }
  }
  // Without a zone the time is local: the same civil time as a local clock shows.
  const auto local = jsonConvert().convert<DateTime>(Json("2024-01-02"));
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(local->isUtc);
  // Cutting to whole seconds loses nothing, as the expected time is midnight.
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(local->time));
  std::tm tm{};
  // Reading the instant back through the process's own zone makes the check independent of the
  // zone the test runs in.
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 2024 is 124 and January is 0.
  EXPECT_EQ((std::array{tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min}),
            (std::array{124, 0, 2, 0, 0}));
}

// Registering another entity means adding its name here and raising the count below.
TEST(JsonConvertClassCollectionTest, HoldsEveryEntityByName) {
  const std::string_view names[] = {
      "AddFavoriteRequestEntity",
      "BaseResponseEntity",
      "ConnectConfigEntity",
      "ConnectConfigProxies",
      "ConnectConfigProxiesSmux",
      "ConnectConfigDns",
      "ConnectConfigTun",
      "DeviceListResponseEntity",
      "DeviceListResponseData",
      "DropOffPointSpeedRequestEntity",
      "DropOffPointSpeedResponseEntity",
      "DropOffPointSpeedResponseUpstream",
      "DropOffPointsResponseEntity",
      "DropOffPointsResponseArray",
      "DropOffPointsResponseArrayIpInfo",
      "EncryptionResponseEntity",
      "EncryptionResponseData",
      "ExceptionReportExceptionEntity",
      "ExceptionReportRequestEntity",
      "FavoriteLocationsResponseEntity",
      "FavoriteLocationsResponseData",
      "FeedbackRequestEntity",
      "ForgetPasswordRequestEntity",
      "GetTokenRequestEntity",
      "GetTokenResponseEntity",
      "GetTokenResponseData",
      "GroupRuleResponseEntity",
      "GroupRuleResponseData",
      "InitPasswordRequestEntity",
      "IpInfoResponseEntity",
      "LogEntity",
      "LogoutRequestEntity",
      "MemberInfoEntity",
      "MemberInfoData",
      "ModifyPasswordRequestEntity",
      "OfflineEntity",
      "OfflineData",
      "PickUpPointConfigResponseEntity",
      "PickUpPointConfigResponseData",
      "PickUpPointConfigResponseDataProxies",
      "PickUpPointConfigResponseDataProxiesSmux",
      "PickUpPointConfigResponseDataTun",
      "PickUpPointConfigResponseDataDns",
      "PickUpPointConfigResponseDataSpeedTestConfig",
      "PickUpPointListResponseEntity",
      "PickUpPointListResponseData",
      "PickUpPointListResponseDataIpInfo",
      "RemoveDeviceRequestEntity",
      "SignInRequestEntity",
      "SignInResponseEntity",
      "SignInResponseData",
      "SignInV2ResponseEntity",
      "SignInV2ResponseEntityData",
      "SendEmailCodeEntity",
      "SignUpRequestEntity",
      "UserInfoResponseEntity",
      "UserInfoResponseData",
      "CheckVersionResponseEntity",
      "CheckVersionResponseData",
      "WorkTicketDetailsResponseEntity",
      "WorkTicketDetailsResponseData",
      "WorkTicketListResponseEntity",
      "WorkTicketListResponseData",
      "WorkTicketUnreadResponseEntity",
      "WorkTicketUnreadResponseData",
  };
  const auto& registry = jsonConvert().collection();
  // Guards the list itself: a name dropped both here and in the registry would pass the size
  // comparison that follows.
  EXPECT_EQ(std::size(names), 65u);
  // Together with the lookups in the loop, equal sizes rule out an extra entry, as long as the
  // list repeats no name.
  EXPECT_EQ(registry.size(), std::size(names));
  for (auto name : names) {
    EXPECT_TRUE(registry.containsKey(name)) << name;
    // A name could be present with an empty converter, which containsKey alone would not reveal.
    EXPECT_NE(registry[name], nullptr) << name;
  }
  EXPECT_FALSE(registry.containsKey("UnregisteredEntity"));
  // Lookup is case-sensitive, and a miss yields an empty converter instead of an exception.
  EXPECT_EQ(registry["userinforesponsedata"], nullptr);
  // any_cast throws when the stored type differs, so this also proves that the name leads to a
  // converter for that very struct.
  EXPECT_EQ(std::any_cast<BaseResponseEntity>(
                registry["BaseResponseEntity"](parse(R"({"code":"1","msg":"m","success":true})")))
                .toString(),
            R"({"code":"1","msg":"m","success":true})");
}

}  // namespace
}  // namespace appcore::entities
