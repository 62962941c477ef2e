// How a service run ends, and the repair of DNS after a run that did not end that way.
#include <signal.h>

#include "helper_harness.hpp"

namespace zyvra::daemon::testing {
namespace {

bool takenOver(const std::string& resolvConf) { return contains(resolvConf, "nameserver 6.6.6.6"); }

TEST_F(HelperTest, ServesUntilTheLastClientLeavesThenRestoresDnsAndExits) {
  auto daemon = startDaemon();
  auto first = connect();
  auto second = connect();
  ASSERT_TRUE(first && second) << daemon->output();
  EXPECT_EQ(helperRunningFlag(), true);
  ASSERT_EQ(first->call(sel::kTakeOverDNS, {}), Value{true});
  EXPECT_TRUE(takenOver(slurp(kResolvConf))) << slurp(kResolvConf);
  // Answered, so the daemon has taken the second connection in before the first one ends.
  ASSERT_EQ(second->call(sel::kGetVersion, {std::nullopt}), Value{});

  first.reset();
  // Longer than one loop slice: the daemon would have noticed by now.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(second->call(sel::kGetVersion, {std::nullopt}), Value{}) << "no longer serving";

  second.reset();
  EXPECT_EQ(daemon->wait(20s), 0) << daemon->output();
  EXPECT_EQ(slurp(kResolvConf), kOriginalResolvConf);
  EXPECT_EQ(helperRunningFlag(), false);
}

TEST_F(HelperTest, TerminationRunsTheExitPath) {
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  ASSERT_EQ(client->call(sel::kTakeOverDNS, {}), Value{true});
  daemon->terminate();
  EXPECT_EQ(daemon->wait(20s), 0) << daemon->output();
  EXPECT_EQ(slurp(kResolvConf), kOriginalResolvConf);
  EXPECT_EQ(helperRunningFlag(), false);
}

TEST_F(HelperTest, SignOutExitsAtOnceAndTheNextStartRepairsDns) {
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  ASSERT_EQ(client->call(sel::kGetVersion, {home().string()}), Value{std::string("11.0")});
  ASSERT_EQ(client->call(sel::kTakeOverDNS, {}), Value{true});
  ASSERT_TRUE(client->send(sel::kSignOut, {}));
  EXPECT_EQ(daemon->wait(20s), 0) << daemon->output();
  // No exit path: DNS stays on the tunnel and the flag says so.
  EXPECT_TRUE(takenOver(slurp(kResolvConf)));
  EXPECT_EQ(helperRunningFlag(), true);
  EXPECT_TRUE(contains(vpnLog(home()), "Privileged Helper signOut")) << vpnLog(home());

  auto next = startDaemon();
  auto again = connect();
  ASSERT_TRUE(again) << next->output();
  EXPECT_EQ(slurp(kResolvConf), kOriginalResolvConf);
}

TEST_F(HelperTest, KilledRunIsRepairedBeforeTheFirstReply) {
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  ASSERT_EQ(client->call(sel::kTakeOverDNS, {}), Value{true});
  ASSERT_TRUE(takenOver(slurp(kResolvConf)));
  ::kill(daemon->pid(), SIGKILL);
  daemon->wait(20s);
  client.reset();
  EXPECT_EQ(helperRunningFlag(), true);

  auto next = startDaemon();
  auto again = connect();
  ASSERT_TRUE(again) << next->output();
  // The repair is over before anyone is served: checked before the first call.
  EXPECT_EQ(slurp(kResolvConf), kOriginalResolvConf);
  EXPECT_EQ(again->call(sel::kGetVersion, {std::nullopt}), Value{});
  EXPECT_EQ(helperRunningFlag(), true);
  // A fresh takeover is not undone by a late repair.
  ASSERT_EQ(again->call(sel::kTakeOverDNS, {}), Value{true});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(takenOver(slurp(kResolvConf)));
  ASSERT_EQ(again->call(sel::kRestoreDNS, {}), Value{true});
  EXPECT_EQ(slurp(kResolvConf), kOriginalResolvConf);
}

TEST_F(HelperTest, ARestoreLeavesAResolverFileSomeoneElseRewrote) {
  const std::string theirs = "# written by the network manager\nnameserver 203.0.113.7\n";
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  ASSERT_EQ(client->call(sel::kTakeOverDNS, {}), Value{true});
  writeResolvConf(theirs);
  ASSERT_EQ(client->call(sel::kRestoreDNS, {}), Value{true});
  EXPECT_EQ(slurp(kResolvConf), theirs);

  // The same after a crash: the repair at the next start leaves their file too.
  ASSERT_EQ(client->call(sel::kTakeOverDNS, {}), Value{true});
  writeResolvConf(theirs);
  ::kill(daemon->pid(), SIGKILL);
  daemon->wait(20s);
  client.reset();
  auto next = startDaemon();
  auto again = connect();
  ASSERT_TRUE(again) << next->output();
  EXPECT_EQ(again->call(sel::kGetVersion, {std::nullopt}), Value{});
  EXPECT_EQ(slurp(kResolvConf), theirs);
}

}  // namespace
}  // namespace zyvra::daemon::testing
