// The rule-file and firewall methods, with a recording nft in the install root.
#include "helper_harness.hpp"

namespace zyvra::daemon::testing {
namespace {

TEST_F(HelperTest, RuleFileAndFirewallMethods) {
  const auto record = dir_.path() / "nft.record";
  executableFile(installed("/usr/sbin/nft"), "#!/bin/sh\necho \"$*\" >> " + record.string() + "\n");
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
      {sel::kStartFirewall, {}, Value{true}, false},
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
  // The empty file was loaded; the missing one was not, and close only ever deletes our table.
  const auto calls = slurp(record);
  EXPECT_EQ(calls.find("-f"), calls.rfind("-f")) << calls;
  EXPECT_TRUE(contains(calls, "delete table inet zyvra")) << calls;
  // Nothing but the rule file was left beside it.
  for (const auto& entry : fs::directory_iterator(runtimeDir())) {
    EXPECT_TRUE(entry.path().filename() == "helper.sock") << entry.path();
  }
}

}  // namespace
}  // namespace zyvra::daemon::testing
