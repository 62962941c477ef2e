// The takeover and restore of /etc/resolv.conf itself, on a file of the test's own bind-mounted
// over it in a private mount namespace of a child process: the machine's file is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "dns_manager.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "file_dns_settings.hpp"
#include "path_util.hpp"
#include "resolv_conf_round_trip.hpp"
#include "system_dns_settings.hpp"

namespace zyvra::daemon {
namespace {

using tarvonic::testing::run_in_child;
using tarvonic::testing::TempDir;

const std::string kResolvConf(FileDnsSettings::kResolvConfPath);

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Exit codes of the child before the test proper: no namespace, or no mount of our file.
constexpr int kNoNamespace = 90;
constexpr int kNotMounted = 91;

TEST(ResolvConfMountTest, TakeoverAndRestoreGiveTheOriginalBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (SystemDnsSettings::resolvesInto(kResolvConf,
                                      std::string(SystemDnsSettings::kResolvedFolder))) {
    GTEST_SKIP() << "this machine's resolver file belongs to systemd-resolved";
  }
  TempDir dir;
  const auto testFile = (dir.path() / "resolv.conf").string();
  std::ofstream(testFile) << "nameserver 203.0.113.1\n";

  const auto result = run_in_child([&] {
    // Private first, so that nothing mounted here reaches the machine's namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return kNoNamespace;
    }
    if (::mount(testFile.c_str(), kResolvConf.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        !sameFile(testFile, kResolvConf)) {
      return kNotMounted;
    }
    PathUtil::setFolders(dir.path() / "run", dir.path() / "state");
    DNSManager manager;
    const auto problems = testing::roundTripProblems(manager, kResolvConf);
    for (const auto& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
    // Every rewrite went to our file, never around the mount.
    if (!sameFile(testFile, kResolvConf)) {
      std::fprintf(stderr, "the mount was replaced\n");
      return 1;
    }
    return problems.empty() ? 0 : 1;
  });
  ASSERT_FALSE(result.timed_out);
  if (result.exit_code == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_NE(result.exit_code, kNotMounted) << "the test file could not be mounted";
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace zyvra::daemon
