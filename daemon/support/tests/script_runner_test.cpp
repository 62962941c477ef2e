/*
 * Launches real programs through ScriptRunner, mostly /bin/sh with a one-line script, and compares
 * the optional text that comes back. An empty string is a valid result, while std::nullopt stands
 * for output that is not UTF-8, a program that could not be started or one that outlived its
 * limit. run ignores the exit status, and runSucceeding turns a failed exit into nothing. The last
 * test calls the trimming function directly, without a process.
 */
#include "script_runner.hpp"

#include <gtest/gtest.h>

namespace zyvra::daemon {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> shell(const std::string& script,
                                 std::chrono::milliseconds limit = ScriptRunner::kTimeLimit) {
  return ScriptRunner::run("/bin/sh", {"-c", script}, limit);
}

TEST(ScriptRunner, OutputIsTrimmedAtBothEnds) {
  struct Case {
    const char* script;
    const char* output;
  };
  const Case cases[] = {
      {"printf '\\n\\n\\n'", ""},
      {"true", ""},
      {"printf '   leading and inner  spaces\\n'", "leading and inner  spaces"},
      {"printf '\\t\\r\\nline one\\nline two\\n\\n'", "line one\nline two"},
      // No-break, ideographic and line-separator spaces count as white space too.
      {"printf '\\302\\240\\343\\200\\200text\\342\\200\\250'", "text"},
      {"printf 'caf\\303\\251 '", "caf\u00e9"},
      {"echo printed; exit 3", "printed"},
      {"echo only-out; echo to-err >&2", "only-out"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell(c.script), c.output) << c.script;
}

// ${HOME-unset} without a colon prints "unset" only when HOME is absent, so an empty HOME would
// fail here too.
TEST(ScriptRunner, ToolsSeeAFixedSearchPathAndTheCLocale) {
  EXPECT_EQ(shell("echo \"$PATH|$LANG|${HOME-unset}\""),
            std::string(ScriptRunner::kToolSearchPath) + "|C|unset");
}

TEST(ScriptRunner, ArgumentsArePassedUnchanged) {
  EXPECT_EQ(ScriptRunner::run("/bin/echo", {"a b", "$HOME;", "*", "'q'"}), "a b $HOME; * 'q'");
}

// This is more than a pipe holds by default, so a runner that waited for the exit before reading
// would stall the tool.
TEST(ScriptRunner, AMebibyteOfOutputCompletes) {
  const auto out = shell("head -c 1048576 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1048576u);
  EXPECT_EQ(out->find_first_not_of('a'), std::string::npos);
}

TEST(ScriptRunner, NothingForBadTextOrAProgramThatDoesNotStart) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte.
  EXPECT_EQ(shell("printf '\\303\\050'"), std::nullopt);
  EXPECT_EQ(ScriptRunner::run("/nonexistent/tool", {}), std::nullopt);
  // The tool search path does not apply to the program itself: a bare name gives nothing.
  EXPECT_EQ(ScriptRunner::run("sh", {"-c", "echo relative"}), std::nullopt);
  EXPECT_EQ(ScriptRunner::run("/etc/hostname", {}), std::nullopt);
}

TEST(ScriptRunner, AToolPastTheLimitIsKilledAndGivesNothing) {
  EXPECT_EQ(shell("echo partial; exec sleep 30", 300ms), std::nullopt);
  // One that closed its output and went on is killed as well, and so are the helpers a tool
  // leaves behind holding its output.
  EXPECT_EQ(shell("exec >&-; sleep 30", 300ms), std::nullopt);
  // The shell exits at once, but the background sleep inherited its output and keeps it open past
  // the limit.
  EXPECT_EQ(shell("sleep 30 & echo started", 300ms), std::nullopt);
}

TEST(ScriptRunner, OnlyASucceedingToolCountsWhereSuccessIsAsked) {
  const struct {
    std::string script;
    std::optional<std::string> plain;
    std::optional<std::string> succeeding;
  } cases[] = {
      {"echo done", "done", "done"},
      {"echo refused; exit 1", "refused", std::nullopt},
      {"kill -9 $$", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScriptRunner::run("/bin/sh", {"-c", c.script}), c.plain) << c.script;
    EXPECT_EQ(ScriptRunner::runSucceeding("/bin/sh", {"-c", c.script}), c.succeeding) << c.script;
  }
}

TEST(TrimWhitespace, LeavesInnerTextAlone) {
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
  EXPECT_EQ(trimWhitespaceAndNewlines(" \u3000 "), "");
  // A no-break space is trimmed at the ends but kept between letters.
  EXPECT_EQ(trimWhitespaceAndNewlines("a\u00a0b"), "a\u00a0b");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u00e9"), "\u00e9");
  EXPECT_EQ(trimWhitespaceAndNewlines("x\u0085"), "x");
}

}  // namespace
}  // namespace zyvra::daemon
