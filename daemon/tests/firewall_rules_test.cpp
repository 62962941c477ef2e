// Which rule files root may load: only blocks of the daemon's own table, nothing included.
#include "firewall_rules.hpp"

#include <gtest/gtest.h>

namespace zyvra::daemon {
namespace {

// A problem text means the file is refused, no value means it may load. No nft is run here: the
// texts are judged by firewallRulesProblem alone.
TEST(FirewallRulesTest, OnlyBlocksOfTheOwnTableLoad) {
  struct Case {
    const char* what;
    const char* rules;
    bool loads;
  };
  // Braces count only outside comments and double-quoted strings. In "chain c#x { } }" a comment
  // starting at the hash would swallow both closing braces, and the block would seem never to end.
  // With '}' in single quotes the brace does count: it closes the table early, and the rest is
  // left over as something outside any block.
  const Case cases[] = {
      {"nothing", "", true},
      {"only comments", "#!/usr/sbin/nft -f\n# nothing yet\n", true},
      {"one block",
       "table inet zyvra {\n  chain out {\n    type filter hook output priority 0; policy accept;\n"
       "    ip daddr 10.0.0.0/8 counter\n  }\n}\n",
       true},
      {"two blocks on one line with separators", "table inet zyvra { } ; table inet zyvra{}", true},
      {"braces, include and other tables in comments and strings",
       "table inet zyvra { # } flush ruleset\n"
       "  chain c { comment \"} include table ip filter {\"; }\n}\n",
       true},
      {"a hash inside a word hides nothing", "table inet zyvra { chain c#x { } }", true},
      {"another table", "table ip filter { }", false},
      {"our name in another family", "table ip zyvra { }", false},
      {"our table and another", "table inet zyvra { }\ntable inet other { }", false},
      {"flush ruleset", "flush ruleset\ntable inet zyvra { }", false},
      {"a command after our table", "table inet zyvra { }\ndelete table ip nat", false},
      {"a command on the same line", "table inet zyvra { }; flush ruleset", false},
      {"include at the top", "include \"/etc/shadow\"\n", false},
      {"include inside our table", "table inet zyvra {\n  include \"/etc/shadow\"\n}\n", false},
      {"a define", "define x = 1\ntable inet zyvra { }", false},
      {"the name quoted", "table inet \"zyvra\" { }", false},
      {"a table without a block", "table inet zyvra", false},
      {"a block that never ends", "table inet zyvra { chain c {\n}", false},
      {"a closing brace too many", "table inet zyvra { } }", false},
      {"a string that never ends", "table inet zyvra { comment \"} }", false},
      {"a single quote is no string to us", "table inet zyvra { comment '}' }", false},
  };
  for (const auto& c : cases) {
    const auto problem = firewallRulesProblem(c.rules);
    // The text of an unexpected refusal is printed with the case, or "loads" when a refusal was
    // expected and none came.
    EXPECT_EQ(!problem.has_value(), c.loads) << c.what << ": " << problem.value_or("loads");
  }
}

TEST(FirewallRulesTest, ProblemNamesTheLine) {
  EXPECT_EQ(firewallRulesProblem("table inet zyvra {\n}\n\ninclude \"x\""),
            "it includes another file on line 4");
  EXPECT_EQ(firewallRulesProblem("# ours\ntable inet zyvra { \"a\nb\" }\nflush ruleset"),
            "it holds more than blocks of table inet zyvra on line 4");
}

}  // namespace
}  // namespace zyvra::daemon
