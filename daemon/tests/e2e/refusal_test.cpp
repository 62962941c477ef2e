// What a local user who may not use the daemon can make it do: nothing but a few log lines.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>

#include "helper_harness.hpp"

namespace zyvra::daemon::testing {
namespace {

constexpr uid_t kNobody = 65534;

// Connects `count` times as `uid` from a child process; its exit status.
int connectAs(uid_t uid, const fs::path& socket, int count) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after a fork of a process with threads.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) ::_exit(3);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
      ::close(fd);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::size_t countOf(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(HelperTest, AFloodOfRefusedConnectionsWritesAFewLines) {
  auto daemon = startDaemon();
  auto client = connect();
  ASSERT_TRUE(client) << daemon->output();
  ASSERT_EQ(client->call(sel::kGetVersion, {home().string()}), Value{std::string("11.0")});

  ASSERT_EQ(connectAs(kNobody, socketPath(), 5000), 0);
  // Still serving its own user.
  EXPECT_EQ(client->call(sel::kGetVersion, {std::nullopt}), Value{});
  // The first refusal of a later second carries the count of those held back; the listener may
  // still be working through the queue of the flood meanwhile.
  const bool counted = wait_until(
      [&] {
        std::this_thread::sleep_for(1100ms);
        return connectAs(kNobody, socketPath(), 1) == 0 &&
               contains(vpnLog(home()), "more refused, not logged");
      },
      20s);
  EXPECT_TRUE(counted);

  const auto log = vpnLog(home());
  const auto lines = countOf(log, "refused a connection of uid 65534");
  EXPECT_GE(lines, 2u) << log;
  EXPECT_LE(lines, 60u) << log;
}

}  // namespace
}  // namespace zyvra::daemon::testing
