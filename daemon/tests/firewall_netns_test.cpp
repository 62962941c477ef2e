// The daemon's firewall with the real nft, in a network namespace of a child process: only its
// own table is loaded and deleted, and a file that reaches further loads nothing.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "dravik-tracing/tests/child_process.hpp"
#include "firewall.hpp"
#include "log_capture.hpp"
#include "script_runner.hpp"

namespace zyvra::daemon {
namespace {

namespace fs = std::filesystem;
using tarvonic::testing::run_in_child;
using tarvonic::testing::TempDir;

// Told apart from a failing run by its value: the child otherwise exits with its count of failed
// checks, at most 17 here, so 90 can only mean that no namespace was made.
constexpr int kNoNamespace = 90;

// The chain names tell the texts apart in a listing: "out" here, "replaced" in kNewRules.
const std::string kOwnRules =
    "table inet zyvra {\n  chain out {\n    type filter hook output priority 0; policy accept;\n"
    "    counter\n  }\n}\n";
const std::string kNewRules = "table inet zyvra {\n  chain replaced {\n  }\n}\n";

// When nft fails, the fallback text holds no table or chain name. A check that something is gone
// would then pass by itself, so each such check below is paired with one for a chain that must
// still be there.
std::string ruleset() {
  return ScriptRunner::run(Firewall::kNftPath, {"list", "ruleset"}).value_or("<no ruleset>");
}

// Collects what went wrong inside the child, for its standard error.
struct Problems {
  int count = 0;
  // The listing is read afresh at the failure, so it shows the rules as they stood when the check
  // failed, not at the end of the run.
  void check(bool ok, const std::string& what) {
    if (ok) return;
    ++count;
    std::fprintf(stderr, "%s\nruleset now:\n%s\n", what.c_str(), ruleset().c_str());
  }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(FirewallNetnsTest, OwnTableLoadsAndGoesOthersStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!fs::exists(Firewall::kNftPath)) GTEST_SKIP() << "no nft here";
  TempDir dir;
  const auto rules = dir.path() / "pf.conf";

  const auto result = run_in_child([&] {
    if (::unshare(CLONE_NEWNET) != 0) return kNoNamespace;
    Problems problems;
    // A table of another owner, with one chain. "chain mine" in later listings proves that
    // loading, replacing and closing left it alone. The results of these two runs are not looked
    // at; the check after them covers the table.
    ScriptRunner::run(Firewall::kNftPath, {"add", "table", "inet", "tester"});
    ScriptRunner::run(Firewall::kNftPath, {"add", "chain", "inet", "tester", "mine"});
    problems.check(has(ruleset(), "table inet tester"), "the test's own table is missing");

    Firewall firewall;
    std::ofstream(rules) << kOwnRules;
    // start() returns the problem as text, or nothing when the rules were loaded.
    problems.check(!firewall.start(rules), "our rules were refused");
    auto now = ruleset();
    problems.check(has(now, "chain out") && has(now, "chain mine"), "not both tables are there");

    std::ofstream(rules, std::ios::trunc) << kNewRules;
    problems.check(!firewall.start(rules), "the new rules were refused");
    now = ruleset();
    // Loading a table that exists would by default add to it and leave both chains. The missing
    // "chain out" shows that the old table went first.
    problems.check(has(now, "chain replaced") && !has(now, "chain out"),
                   "a second start did not replace our table");

    firewall.close();
    now = ruleset();
    problems.check(!has(now, "table inet zyvra") && has(now, "chain mine"),
                   "close did not delete just our table");
    // Closing again with the table already gone must not keep the next start from loading.
    firewall.close();

    std::ofstream(rules, std::ios::trunc) << kOwnRules;
    firewall.start(rules);
    // The own rules are in force before each round, so "chain out" must survive. The three texts
    // add a second table, flush everything first, or include a file, here the rule file itself.
    for (const std::string& refused :
         {kOwnRules + "table inet other {\n}\n", "flush ruleset\n" + kOwnRules,
          "include \"" + rules.string() + "\"\n"}) {
      // A new capture for each round, so that exactly one line is expected every time.
      testing::LogCapture log;
      std::ofstream(rules, std::ios::trunc) << refused;
      const auto problem = firewall.start(rules);
      problems.check(problem.has_value(), "loaded:\n" + refused);
      now = ruleset();
      problems.check(has(now, "chain out") && has(now, "chain mine") && !has(now, "other"),
                     "refusing changed the rules:\n" + refused);
      const auto lines = log.lines();
      problems.check(lines.size() == 1 && lines[0].level == logger_kit::Level::error &&
                         has(lines[0].message, problem.value_or("?")),
                     "the refusal was not logged as an error:\n" + refused);
    }
    // Past our own check but refused by nft: the table in force stays, in full.
    std::ofstream(rules, std::ios::trunc)
        << "table inet zyvra {\n  chain broken {\n    no such statement\n  }\n}\n";
    // Our own check has its own wording, so this exact text shows that the refusal came from nft.
    problems.check(firewall.start(rules) == "nft did not load them",
                   "nft's refusal was no failure");
    now = ruleset();
    problems.check(has(now, "chain out") && !has(now, "chain broken") && has(now, "chain mine"),
                   "a refused text did not leave the old table");
    return problems.count;
  });
  // The exit code is looked at only after the time-out is ruled out.
  ASSERT_FALSE(result.timed_out);
  if (result.exit_code == kNoNamespace) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(FirewallTest, AnUnreadableRuleFileRunsNothing) {
  TempDir dir;
  std::vector<std::vector<std::string>> runs;
  // Stands in for nft: it records the arguments and reports success with empty output. The list is
  // declared before the firewall, so it outlives the reference held here.
  Firewall firewall([&](std::string_view, const std::vector<std::string>& arguments) {
    runs.push_back(arguments);
    return std::optional<std::string>("");
  });
  EXPECT_EQ(firewall.start(dir.path() / "missing"), "the file cannot be read");
  fs::create_symlink("/etc/hostname", dir.path() / "link");
  // A link gets the same answer as a missing file, whatever it points to.
  EXPECT_EQ(firewall.start(dir.path() / "link"), "the file cannot be read");
  EXPECT_TRUE(runs.empty());
  firewall.close();
  // close() asks for the deletion even though nothing was loaded, and names the one table.
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"delete", "table", "inet", "zyvra"}}));
}

}  // namespace
}  // namespace zyvra::daemon
