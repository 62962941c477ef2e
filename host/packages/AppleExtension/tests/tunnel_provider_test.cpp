/*
 * Checks how the tunnel's descriptor is found among the open ones, and how the process ends
 * itself. Both would disturb the test runner, so each test does its work in a forked child and the
 * parent judges only the exit status and, in one test, the output on a pipe.
 */
#include "AppleExtension/tunnel_provider.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "support/child_process.hpp"

namespace zyvra::apple_extension {
namespace {

using namespace std::chrono_literals;
using testing_support::runInChild;

// Each value names the step that failed in the child's exit status. They start at 10 to stay apart
// from the 0 for success.
enum Failure { kSetup = 10, kFoundAt1025, kNotFoundAt1024, kWrongName, kUnattachedFound };

// Opens /dev/net/tun and binds it to `name`; -1 on failure.
int openTun(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TunnelProvider, FindsTheTunOnDescriptorsUpTo1024) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a tun device";
  const auto child = runInChild([]() -> int {
    // A new descriptor must be below the limit on open files, so 1024 and 1025 need a raised
    // limit.
    rlimit files{2048, 2048};
    // In a network namespace of its own the child's interface cannot clash with one of the host,
    // and it goes away with the child.
    if (::unshare(CLONE_NEWNET) != 0 || ::setrlimit(RLIMIT_NOFILE, &files) != 0) return kSetup;
    // A tun descriptor not bound to an interface carries no tunnel.
    const int unattached = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (unattached < 0) return kSetup;
    if (tunnelFileDescriptor()) return kUnattachedFound;
    const int fd = openTun("ztun0");
    if (fd < 0 || ::dup2(fd, 1025) != 1025) return kSetup;
    ::close(fd);
    // The only bound tun is now at 1025, one past the search range, so neither call may find it.
    if (tunnelFileDescriptor() || interfaceName()) return kFoundAt1025;
    if (::dup2(1025, 1024) != 1024) return kSetup;
    ::close(1025);
    if (tunnelFileDescriptor() != 1024) return kNotFoundAt1024;
    if (interfaceName() != "ztun0") return kWrongName;
    return 0;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 0);
}

TEST(TunnelProvider, DelayedExitEndsTheProcessWithZero) {
  const auto child = runInChild([]() -> int {
    exitProcess(0.05);
    // The exit is due after 0.05 seconds while this thread sleeps. Getting past the sleep would
    // return 1 and fail the test.
    std::this_thread::sleep_for(10s);
    return 1;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 0);
}

TEST(TunnelProvider, ExitWithoutDelayFlushesBeforeReturning) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const auto child = runInChild([&]() -> int {
    ::dup2(ends[1], 1);
    std::fputs("flushed", stdout);  // a pipe is fully buffered: only the flush writes it
    // The child helper ends with _exit, which does not flush stdio, so the text can reach the pipe
    // only through this call.
    exitProcess(std::nullopt);
    return 1;
  });
  ::close(ends[1]);
  char buffer[16] = {};
  // The parent has closed its write end, so a child that wrote nothing would give 0 here instead
  // of blocking.
  EXPECT_EQ(::read(ends[0], buffer, sizeof buffer), 7);
  ::close(ends[0]);
  EXPECT_STREQ(buffer, "flushed");
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 0);
}

}  // namespace
}  // namespace zyvra::apple_extension
