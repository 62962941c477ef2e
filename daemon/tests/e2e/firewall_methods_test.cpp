// The rule-file and firewall methods, with a recording nft in the install root.
#include "helper_harness.hpp"

namespace zyvra::daemon::testing {
namespace {

TEST_F(HelperTest, RuleFileAndFirewallMethods) {
  const auto record = dir_.path() / "nft.record";
  // Refuses a text that names a chain "broken", as nft refuses what it cannot load.
  executableFile(installed("/usr/sbin/nft"),
                 "#!/bin/sh\necho \"$*\" >> " + record.string() +
                     "\nif [ \"$1\" = -f ] && grep -q broken \"$2\"; then exit 1; fi\n");
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  ASSERT_EQ(client->call(sel::kGetVersion, {home().string()}), Value{std::string("11.0")});
  const auto rules = runtimeDir() / "pf.conf";

  const struct {
    std::string_view sel;
    std::vector<ipc::Argument> args;
    Value reply;
    bool fileAfter;
  } steps[] = {
      {sel::kWritePFConfig, {std::string()}, Value{true}, true},
      {sel::kStartFirewall, {}, Value{true}, true},
      {sel::kCloseFirewall, {}, Value{true}, false},
      {sel::kCloseFirewall, {}, Value{false}, false},
      {sel::kDeletePFConfig, {}, Value{true}, false},
      {sel::kStartFirewall, {}, Value{false}, false},
      {sel::kWritePFConfig,
       {std::string("table inet zyvra {\n chain broken {\n }\n}\n")},
       Value{true},
       true},
      {sel::kStartFirewall, {}, Value{false}, true},
      {sel::kWritePFConfig, {std::string("table inet zyvra {\n}\n")}, Value{true}, true},
      {sel::kWritePFConfig, {std::string("table inet zyvra {}\n")}, Value{true}, true},
      {sel::kDeletePFConfig, {}, Value{true}, false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(client->call(step.sel, step.args), step.reply) << step.sel;
    EXPECT_EQ(fs::exists(rules), step.fileAfter) << step.sel;
  }
  EXPECT_TRUE(contains(vpnLog(home()), "Privileged Helper closeFirewall failed: "))
      << vpnLog(home());
  EXPECT_TRUE(contains(vpnLog(home()), "Privileged Helper startFirewall"));
  // The empty file and the refused one went to nft; the missing one did not, and close only
  // ever deletes our table.
  const auto calls = slurp(record);
  std::size_t loads = 0;
  for (auto at = calls.find("-f /proc/"); at != std::string::npos;
       at = calls.find("-f /", at + 1)) {
    ++loads;
  }
  EXPECT_EQ(loads, 2u) << calls;
  EXPECT_TRUE(contains(calls, "delete table inet zyvra")) << calls;
  // Nothing but the rule file was left beside it.
  for (const auto& entry : fs::directory_iterator(runtimeDir())) {
    EXPECT_TRUE(entry.path().filename() == "helper.sock") << entry.path();
  }
}

}  // namespace
}  // namespace zyvra::daemon::testing
