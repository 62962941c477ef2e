// The manager against the real daemon, in folders of the test's own and the daemon's harness's
// private mount namespace (the daemon restores DNS on its way out).
#include <future>

#include "helper_harness.hpp"
#include "support/helper_manager_test_support.hpp"

namespace zyvra::testing {
namespace {

using namespace std::chrono_literals;

class HelperManagerRealDaemonTest : public daemon::testing::HelperTest {};

TEST_F(HelperManagerRealDaemonTest, VersionAndTheLogInTheFolderSent) {
  auto daemon = startDaemon();
  ASSERT_TRUE(ipc::testing::wait_until([&] { return std::filesystem::exists(socketPath()); }))
      << daemon->output();
  HelperManagerOptions options;
  options.connection.socketPath = socketPath();
  options.connection.serverUid = ::geteuid();
  options.configFolder = [folder = home()] { return std::optional(folder); };
  auto manager = std::make_shared<BareHelperManager>(options);

  auto version = manager->getHelperVersion();
  ASSERT_EQ(version.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(version.get(), "11.0") << daemon->output();
  EXPECT_TRUE(
      ipc::testing::wait_until([&] { return std::filesystem::exists(home() / "vpnLog.log"); }));
  EXPECT_TRUE(ipc::testing::wait_until([&] {
    return vpnLog(home()).find("Privileged Helper's version is 11.0") != std::string::npos;
  })) << vpnLog(home());

  // The daemon ends with its last connection.
  manager.reset();
  EXPECT_EQ(daemon->wait(20s), 0) << daemon->output();
}

}  // namespace
}  // namespace zyvra::testing
