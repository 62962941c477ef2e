/*
 * Checks how TOML values are read into C++ integers, booleans and records, and fixes the exact
 * wording of the errors when they don't fit. Each test parses a tiny document, wraps a node in a
 * TomlValue together with its key path, and hands it to a reader such as read_int or read_struct.
 * The parsed table has to outlive the wrapped values, so tests keep it in a Fragment or a local.
 * Pair and its field array are the shared record for the struct tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/toml_reader.hpp"

namespace tarvonic::app {
namespace {

// The value of key `v` in a one-line document.
struct Fragment {
  explicit Fragment(std::string_view value) : table(toml::parse("v = " + std::string(value))) {}
  // The constructor puts `v` into every document it parses, so the pointer from get is
  // dereferenced unchecked. A temporary Fragment lives until the end of the full expression, which
  // keeps the table in place while a reader in the same expression works on it.
  TomlValue value() const { return TomlValue(*table.get("v"), "v"); }
  toml::table table;
};

TEST(TomlReaderTest, DescribesFoundValues) {
  struct Case {
    std::string_view toml;
    std::string found;
  };
  const Case cases[] = {
      {"true", "boolean `true`"},
      {"-7", "integer `-7`"},
      {"0xff", "integer `255`"},
      {"443.0", "floating point `443.0`"},
      {"1.5", "floating point `1.5`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e100", "floating point `1" + std::string(100, '0') + ".0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"123.456e1", "floating point `1234.56`"},
      {"inf", "floating point `inf`"},
      {"-inf", "floating point `-inf`"},
      {"nan", "floating point `NaN`"},
      {"\"plain\"", "string \"plain\""},
      {R"("q\"b\\n\n\t\r\u0001\u007f")", R"(string "q\"b\\n\n\t\r\u{1}\u{7f}")"},
      {R"('lit\"')", R"(string "lit\\\"")"},
      {"\"caf\u00e9 \\u0085\"", "string \"caf\u00e9 \\u{85}\""},
      {"[]", "sequence"},
      {"{}", "map"},
      {"1979-05-27", "map"},
      {"07:32:00", "map"},
      {"1979-05-27T07:32:00Z", "map"},
  };
  for (const auto& c : cases) {
    Fragment f(c.toml);
    EXPECT_EQ(describe(f.value().node()), c.found) << c.toml;
  }
}

TEST(TomlReaderTest, SecretKeysAreNeverQuoted) {
  auto doc = toml::parse("password = 42\ntoken = \"t0k\"\nport = \"80\"");
  auto at = [&](const char* key) { return TomlValue(*doc.get(key), key); };
  // For secret keys the message keeps the type but drops the value: 42 under `password` is just
  // "integer". The `port` case is the control, where the value is still quoted.
  EXPECT_EQ(invalid_type(at("password"), "a string").message,
            "invalid type: integer, expected a string");
  EXPECT_EQ(invalid_value(at("token"), "a name").message, "invalid value: string, expected a name");
  EXPECT_EQ(invalid_type(at("port"), "u16").message, "invalid type: string \"80\", expected u16");
  for (std::string_view path : {"password", "proxies[0].password", "a.passwd", "private_key",
                                "api-key", "\"Secret\"", "key"}) {
    EXPECT_TRUE(is_secret_path(path)) << path;
  }
  // These guard against matching too much: `monkey` ends in "key" and `keep_alive` resembles
  // `api-key` in shape, yet neither may count as secret.
  for (std::string_view path : {"port", "proxies[0].server", "keep_alive", "monkey"}) {
    EXPECT_FALSE(is_secret_path(path)) << path;
  }
}

TEST(TomlReaderTest, IntegerRangesFollowTheMemberType) {
  EXPECT_EQ(read_int<std::uint16_t>(Fragment("65535").value()), 65535);
  EXPECT_EQ(read_int<std::uint32_t>(Fragment("4294967295").value()), 4294967295u);
  // TOML integers are signed 64-bit, so the largest value a document can give a u64 member is
  // 9223372036854775807, not the u64 maximum.
  EXPECT_EQ(read_int<std::uint64_t>(Fragment("9223372036854775807").value()), 9223372036854775807u);
  EXPECT_EQ(read_int<std::int32_t>(Fragment("-2147483648").value()), -2147483648);
  // A right type outside the range is an "invalid value", while a float is an "invalid type" even
  // when it is whole, as 1.0 below shows.
  EXPECT_EQ(read_int<std::uint64_t>(Fragment("-1").value()).error().message,
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_int<std::int32_t>(Fragment("1.0").value()).error().message,
            "invalid type: floating point `1.0`, expected i32");
}

struct Pair {
  std::optional<int> a;
  std::optional<int> b;
};

Read<int> read_small(const TomlValue& v) { return read_int<std::int32_t>(v); }

// The order here is also the positional order, so `[1]` fills `a`. The `true` on `a` makes its
// absence an error, whereas a missing `b` leaves the optional empty.
constexpr std::array<Field<Pair>, 2> kPairFields{
    field<&Pair::a, read_small>("a", true),
    field<&Pair::b, read_small>("b"),
};

// TOML itself cannot repeat a key, so the repeat is given to the walk directly.
TEST(TomlReaderTest, RepeatedMemberKeyIsRefusedBeforeItsValue) {
  Fragment doc("{ a = 1, x = 2, y = \"bad\" }");
  const auto& t = *doc.value().node().as_table();
  TomlValue owner = doc.value();
  // The second `a` carries the string from `y`, which would be a type error if it were read, so
  // getting the duplicate error proves the order of the checks. The repeated `x` matches no field
  // and must not stop the walk.
  std::vector<TomlEntry> entries{
      {"x", owner.member("x", *t.get("x"))},
      {"x", owner.member("x", *t.get("x"))},
      {"a", owner.member("a", *t.get("a"))},
      {"a", owner.member("a", *t.get("y"))},
  };
  Pair record;
  std::array<FieldSpec, 2> specs{kPairFields[0].key, kPairFields[1].key};
  // The index passed to the callback refers to specs, so specs and kPairFields must list the
  // fields in the same order.
  auto done = read_record_entries(
      owner, entries, RecordShape{.name = "Pair"}, specs,
      [&](std::size_t i, const TomlValue& v) { return kPairFields[i].read(v, record); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "duplicate field `a`");
  EXPECT_EQ(done.error().key_path, "v.a");
  // The first `a` was stored before the repeat was met, so a failed walk can leave the record
  // partly filled.
  EXPECT_EQ(record.a, 1);
}

TEST(TomlReaderTest, RecordForms) {
  // With positional_min at 1 and two fields, arrays of one or two elements fit; the empty array
  // and the one with three are refused below, each with its own message.
  static constexpr RecordShape kShape{.name = "Pair", .positional_min = 1};
  auto table = read_struct(Fragment("{ b = 2, a = 1 }").value(), kShape, kPairFields);
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(table->a, 1);
  EXPECT_EQ(table->b, 2);

  auto positional = read_struct(Fragment("[1]").value(), kShape, kPairFields);
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->a, 1);
  EXPECT_FALSE(positional->b);

  EXPECT_EQ(read_struct(Fragment("[]").value(), kShape, kPairFields).error().message,
            "invalid length 0, expected struct Pair with 2 elements");
  EXPECT_EQ(read_struct(Fragment("[1, 2, 3]").value(), kShape, kPairFields).error().message,
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(read_struct(Fragment("{ b = 2 }").value(), kShape, kPairFields).error().message,
            "missing field `a`");
  EXPECT_EQ(read_struct(Fragment("'s'").value(), kShape, kPairFields).error().message,
            "invalid type: string \"s\", expected struct Pair");

  // Only a shape with deny_unknown refuses `c`, and the message lists the keys it would have
  // taken.
  static constexpr RecordShape kStrict{.name = "Pair", .deny_unknown = true};
  EXPECT_EQ(read_struct(Fragment("{ a = 1, c = 3 }").value(), kStrict, kPairFields).error().message,
            "unknown field `c`, expected `a` or `b`");
}

TEST(TomlReaderTest, PathsNameKeysAndElements) {
  Fragment doc("[{ \"odd key\" = { n = \"x\" } }]");
  TomlValue v = doc.value();
  const auto& first = *v.node().as_array()->get(0);
  TomlValue elem = v.element(0, first);
  TomlValue odd = elem.member("odd key", *first.as_table()->get("odd key"));
  TomlValue n = odd.member("n", *odd.node().as_table()->get("n"));
  EXPECT_EQ(n.path(), "v[0].\"odd key\".n");
  auto error = read_bool(n).error();
  EXPECT_EQ(error.line, 1);
  // Columns count from 1 and include the "v = " that Fragment adds: the opening quote of "x" is
  // the 26th character.
  EXPECT_EQ(error.column, 26);
  EXPECT_EQ(error.text(),
            "invalid type: string \"x\", expected a boolean for key `v[0].\"odd key\".n` at line 1 "
            "column 26");
  EXPECT_EQ((TomlError{"m", "", 0, 0}.text()), "m");
}

}  // namespace
}  // namespace tarvonic::app
