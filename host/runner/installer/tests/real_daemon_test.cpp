// The check against the real daemon in a tree of the test's, with the shipped version the build
// wrote beside it.

#include <gtest/gtest.h>

#include "helper_harness.hpp"
#include "support/helper_manager_test_support.hpp"

namespace zyvra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ManagedDaemonTest : public daemon::testing::HelperTest {};

class PlainManager final : public HelperManager {
 public:
  using HelperManager::HelperManager;
  bool runRestoreDNS() override { return false; }
};

TEST_F(ManagedDaemonTest, MatchingVersionsAreInstalledAndKillEndsTheDaemon) {
  daemon::testing::executableFile(installed(ipc::kHelperExecutablePath), "#!/bin/sh\n");
  auto running = startDaemon();
  // Held until the end: the daemon exits when its last client leaves.
  auto probe = connect();
  ASSERT_TRUE(probe) << running->output();

  HelperManagerOptions options;
  options.connection.socketPath = socketPath();
  options.connection.serverUid = ::geteuid();
  options.configFolder = [home = home()] { return std::optional(home); };
  options.install.shippedDir = ZYVRA_SHIPPED_DIR;
  options.install.installRoot = installRoot();
  auto manager = std::make_shared<PlainManager>(options);
  auto logger = std::make_shared<RecordingLogger>();
  logger_kit::LoggerKit::shared().setDelegate(logger);

  EXPECT_EQ(manager->getHelperStatus(), HelperStatus::installed());
  EXPECT_TRUE(manager->checkHelperInstall()) << ::testing::PrintToString(logger->messages());
  manager->killHelper();
  EXPECT_EQ(running->wait(20s), 0) << running->output();
}

}  // namespace
}  // namespace zyvra::testing
