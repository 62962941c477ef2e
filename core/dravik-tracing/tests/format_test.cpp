/*
 * Checks the exact bytes of a log line, from its time stamp to its quoted fields, and with them
 * the cutting of messages, the line budget and the shortening of source paths. Line tests format
 * one fixed instant through line_of, so the expected time depends on the zone alone. Each of them
 * therefore holds a ScopedTimeZone while it formats, since local time comes from the process-wide
 * TZ variable.
 */
#include "dravik-tracing/format.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

namespace tarvonic::tracing {
namespace {

using std::chrono::milliseconds;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// Sets the process's time zone for one test and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all; the destructor then unsets it, as an empty TZ would not mean
  // the same.
  std::optional<std::string> old_;
};

// 2024-03-09T08:05:03.007Z
const auto kInstant = sys_days{std::chrono::year{2024} / 3 / 9} + 8h + 5min + 3s + milliseconds(7);

std::string line_of(const Event& event) {
  std::string out;
  format_line(out, kInstant, event);
  return out;
}

TEST(LogLine, LocalTimeLevelTargetPositionAndMessage) {
  // A POSIX zone gives what must be added to local time to reach UTC, so its sign is the reverse
  // of the printed one: CET-1 turns 08:05 UTC into 09:05+01:00.
  ScopedTimeZone zone("CET-1");
  EXPECT_EQ(line_of({Level::Info, "tarvonic::router", "core/src/router/router.cpp", 42, "hello"}),
            "2024-03-09T09:05:03.007+01:00  INFO tarvonic::router: core/src/router/router.cpp:42: "
            "hello\n");
}

TEST(LogLine, OffsetIsAlwaysNumeric) {
  struct ZoneCase {
    const char* tz;
    std::string_view time;
  };
  // Besides whole hours these cover offsets with minutes on both sides of UTC, and a change of
  // date: 08:05 less ten hours is 22:05 on the day before.
  const ZoneCase cases[] = {
      {"UTC0", "2024-03-09T08:05:03.007+00:00"},
      {"<-0330>3:30", "2024-03-09T04:35:03.007-03:30"},
      {"<+0545>-5:45", "2024-03-09T13:50:03.007+05:45"},
      {"<-10>10", "2024-03-08T22:05:03.007-10:00"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.tz);
    std::string out;
    append_local_time(out, kInstant);
    EXPECT_EQ(out, c.time) << c.tz;
  }
}

TEST(LogLine, LevelIsPaddedToFive) {
  ScopedTimeZone zone("UTC0");
  // The padding goes on the left, so targets line up after four-letter and five-letter names
  // alike.
  const std::pair<Level, std::string_view> cases[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
      {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
  };
  for (const auto& [level, text] : cases) {
    std::string expected = fmt::format("2024-03-09T08:05:03.007+00:00 {} t: f.cpp:1: m\n", text);
    EXPECT_EQ(line_of({level, "t", "f.cpp", 1, "m"}), expected);
  }
}

TEST(LogLine, FieldsFollowTheMessageTextQuotedNumbersPlain) {
  ScopedTimeZone zone("UTC0");
  Fields fields{{"peer", "1.2.3.4:80"}, {"bytes", std::uint64_t{512}}, {"delta", -3}, {"ok", true},
                {"ratio", 0.5},         {"note", "say \"hi\"\n"}};
  // The same line feed is treated in two ways: it stays raw in the message but becomes \n inside a
  // quoted field value.
  Event event{Level::Warn, "tarvonic::x", "a.cpp", 7, "closed\nearly", &fields};
  EXPECT_EQ(
      line_of(event),
      "2024-03-09T08:05:03.007+00:00  WARN tarvonic::x: a.cpp:7: closed\nearly "
      "peer=\"1.2.3.4:80\" bytes=512 delta=-3 ok=true ratio=0.5 note=\"say \\\"hi\\\"\\n\"\n");
}

TEST(QuoteText, EscapesQuotesBackslashesAndWhatIsNotPrintable) {
  // The NUL case passes its length, because a string_view built from the bare literal would end
  // before the NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/Users/me/Library", R"("/Users/me/Library")"},
      {R"(C:\dir "x")", R"("C:\\dir \"x\"")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {std::string_view("nul\0", 4), R"("nul\0")"},
      {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 stays as it is
      {"\xc2\x85", R"("\u{85}")"},                                   // a C1 control
      {"bad\xff\xc3", R"("bad\xFF\xC3")"},                           // bytes that aren't UTF-8
      {"\xed\xa0\x80", R"("\xED\xA0\x80")"},                         // an encoded surrogate
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quote_text(text), quoted);
}

TEST(LogLine, MessagesAreValidUtf8AndCut) {
  std::string out;
  append_message(out, "caf\xC3\xA9 \xFF\xC3 end");
  EXPECT_EQ(out, "caf\xC3\xA9 \\xFF\\xC3 end");
  out.clear();
  std::string long_text(kMaxMessageBytes + 10, 'a');
  append_message(out, long_text);
  EXPECT_EQ(out, std::string(kMaxMessageBytes, 'a') + " ... (10 more bytes)");
  // A sequence that the cut would split is escaped, not left half.
  out.clear();
  // The two-byte character starts on the last byte that fits. The cut leaves C3 alone, which is
  // written as an escape, and A9 is the one byte counted as left out.
  std::string split(kMaxMessageBytes - 1, 'a');
  split += "\xC3\xA9";
  append_message(out, split);
  EXPECT_EQ(out, std::string(kMaxMessageBytes - 1, 'a') + "\\xC3 ... (1 more bytes)");
}

TEST(LineBudget, HoldsBackLinesPastTheBudgetAndCountsThem) {
  LineBudget budget(2, std::chrono::hours(1));
  // Starts at a value the budget would not produce here, so reading 0 later proves that allow has
  // set it.
  std::uint64_t held = 99;
  EXPECT_TRUE(budget.allow(held));
  EXPECT_EQ(held, 0u);
  EXPECT_TRUE(budget.allow(held));
  EXPECT_FALSE(budget.allow(held));
  EXPECT_FALSE(budget.allow(held));
  LineBudget short_window(1, std::chrono::milliseconds(20));
  EXPECT_TRUE(short_window.allow(held));
  EXPECT_FALSE(short_window.allow(held));
  EXPECT_FALSE(short_window.allow(held));
  // Longer than the 20 ms window, so the next call falls into a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(short_window.allow(held));
  // The two refused calls are reported by the first line allowed after them.
  EXPECT_EQ(held, 2u);
}

TEST(SourcePath, IsRelativeToTheSourceTree) {
  EXPECT_EQ(source_path(__FILE__), "core/dravik-tracing/tests/format_test.cpp");
  EXPECT_EQ(source_path("/usr/include/x.h"), "/usr/include/x.h");
  EXPECT_EQ(source_path("../core/src/app/init.cpp"), "core/src/app/init.cpp");
}

}  // namespace
}  // namespace tarvonic::tracing
