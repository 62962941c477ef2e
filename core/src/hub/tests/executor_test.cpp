// The start-up's order and its all-or-nothing failures. The start-up sets up process-wide state
// (logging, configuration directory), so each case runs in a forked child.
#include "hub/executor.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dravik-tracing/tests/child_process.hpp"

namespace tarvonic::hub {
namespace {

namespace asio = boost::asio;
using tarvonic::testing::run_in_child;
using tarvonic::testing::TempDir;

const std::string kGeoIp =
    std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/geoip/GeoIP2-Country.mmdb";

// Ends inside the [dns] table, so a configuration puts it last: a top-level key written after it
// would belong to that table.
constexpr std::string_view kDns =
    "[dns]\nenable = false\nlisten = \"127.0.0.1:0\"\nnameserver = []\n";

// Starts an instance on `config` in a fresh home; writes the task names, or the error, on
// standard error (the log goes to standard output).
int start_and_report(const std::string& config) {
  // Declared first and so destroyed last, after the io_context and whatever was started on it.
  TempDir home;
  std::filesystem::copy_file(kGeoIp, home.path() / "GeoIP2-Country.mmdb");
  auto path = home.path() / "tarvonic.toml";
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before the start-up reads it.
  std::ofstream(path) << config;
  asio::io_context io;
  // Nothing runs yet: the coroutine advances only while the loop below runs io on this thread, and
  // the future receives its result.
  auto started = asio::co_spawn(io, start_executor({home.path().string(), path.string()}, ""),
                                asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Runs one handler at a time, waiting at most 50 ms for it, so the future and the deadline are
  // looked at again between handlers. A plain io.run() could go on for as long as the started
  // tasks have work.
  while (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  // A start that hangs exits with 2, apart from the 1 of a reported error, so it fails the tests
  // that expect 0 and those that expect 1.
  if (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return 2;
  auto r = started.get();
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().chain_text().c_str());
    return 1;
  }
  for (const auto& name : r->tasks->names()) std::fprintf(stderr, "%s\n", name.c_str());
  // Nothing runs io after this, so handlers still queued are dropped with it rather than called.
  r->tasks->cancel_all();
  return 0;
}

// Compares the whole of standard error, so a wrong order, an additional task or a stray line fails
// alike. In the second case [dns] is the last table, yet its task is listed first, and the two
// ports of 0 add no task.
TEST(ExecutorTest, TasksFollowTheFixedOrder) {
  struct Case {
    std::string config;
    std::string tasks;
  };
  const Case cases[] = {
      // Nothing enabled: the session manager alone.
      {"log_level = \"warn\"\nrules = []\n[profile]\n" + std::string(kDns), "session manager\n"},
      // Keys in another order than the tasks.
      {"socks_port = 0\nport = 0\nlog_level = \"warn\"\nrules = [\"MATCH,DIRECT\"]\n[profile]\n"
       "[dns]\nenable = true\nlisten = \"127.0.0.1:0\"\nnameserver = []\n",
       "dns server\nsession manager\n"},
  };
  for (const auto& c : cases) {
    auto r = run_in_child([&] { return start_and_report(c.config); });
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, c.tasks);
  }
}

// The first two cases fail on the fake-IP range although dns is disabled and its listen address is
// only "x". The last shows that proxy names are case-sensitive: "DIRECT" starts in the test above,
// "direct" is not found.
TEST(ExecutorTest, FailuresEndTheStartWithTheirTexts) {
  struct Case {
    std::string config;
    std::string text;
  };
  const Case cases[] = {
      {"log_level = \"warn\"\nrules = []\n[profile]\n[dns]\nenable = false\nlisten = \"x\"\n"
       "nameserver = []\nenhanced_mode = \"fake-ip\"\nfake_ip_range = \"198.18.0.0/31\"\n",
       "ipnet don't have valid ip"},
      {"log_level = \"warn\"\nrules = []\n[profile]\n[dns]\nenable = false\nlisten = \"x\"\n"
       "nameserver = []\nenhanced_mode = \"fake-ip\"\n",
       "fake-IP range is missing"},
      {"log_level = \"warn\"\nrules = []\nport = 1\nbind_address = \"\"\nallow_lan = true\n"
       "[profile]\n" +
           std::string(kDns),
       "invalid ServerAddr"},
      {"log_level = \"warn\"\nrules = [\"MATCH,direct\"]\n[profile]\n" + std::string(kDns),
       "parse rule error: proxy [direct] not found"},
  };
  for (const auto& c : cases) {
    auto r = run_in_child([&] { return start_and_report(c.config); });
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // A substring is enough, because the child prints "error: " and the error's whole chain of
    // texts around it.
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

// The listening socket of this process on 127.0.0.1:port, or -1.
int listener_fd(std::uint16_t port) {
  // Works because the instance runs in the calling process, whose open descriptors Linux lists
  // here by number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    // Fails for descriptors that are not sockets, among them the one that this directory walk
    // itself holds open.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) continue;
    // True only after listen(), so a socket that is merely bound, or a connection sharing the
    // local port, is passed over.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

// A failed read gives -1, which is below each minimum and unequal to the expected 1, so callers
// need no separate check.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

// Port 0 lets the kernel choose. The acceptor closes on return, which leaves the number for the
// instance to bind.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// inbound_send_buffer, inbound_recv_buffer and fast_open reach the HTTP, SOCKS and
// transparent-redirect listeners, and through them their connections.
TEST(ExecutorTest, InboundSocketOptionsReachEveryListener) {
  auto r = run_in_child([] {
    const std::uint16_t ports[3] = {free_port(), free_port(), free_port()};
    TempDir home;
    std::filesystem::copy_file(kGeoIp, home.path() / "GeoIP2-Country.mmdb");
    auto path = home.path() / "tarvonic.toml";
    std::ofstream(path) << "log_level = \"warn\"\nrules = []\nbind_address = \"127.0.0.1\"\n"
                        << "allow_lan = false\nport = " << ports[0] << "\nsocks_port = " << ports[1]
                        << "\ntproxy_port = " << ports[2]
                        << "\ninbound_send_buffer = 98304\ninbound_recv_buffer = 163840\n"
                        << "fast_open = true\n[profile]\n"
                        << kDns;
    asio::io_context io;
    // Keeps io.run() from returning before the start-up has been spawned, when there is no work
    // yet.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    // get() blocks this thread, so io must already be running on the other one.
    auto started = asio::co_spawn(io, start_executor({home.path().string(), path.string()}, ""),
                                  asio::use_future)
                       .get();
    // The exit code tells what failed and where: 1 is the start itself, the tens give the check
    // and the last digit the index in ports. For example, 31 is the receive buffer of the SOCKS
    // listener.
    int rc = started ? 0 : 1;
    for (int i = 0; rc == 0 && i < 3; ++i) {
      int fd = -1;
      // A listener may open only after the start-up has returned, so each gets up to 2000 tries 5
      // ms apart, about ten seconds.
      for (int tries = 0; fd < 0 && tries < 2000; ++tries) {
        fd = listener_fd(ports[i]);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (fd < 0)
        rc = 10 + i;
      else if (int_option(fd, SOL_SOCKET, SO_SNDBUF) < 98304)
        rc = 20 + i;
      else if (int_option(fd, SOL_SOCKET, SO_RCVBUF) < 163840)
        rc = 30 + i;
      else if (int_option(fd, IPPROTO_TCP, TCP_FASTOPEN) != 1)
        rc = 40 + i;
    }
    if (started) started->tasks->cancel_all();
    work.reset();
    // Makes run() return even if handlers remain. The join has to follow before io goes out of
    // scope, and destroying a thread that was not joined would end the process.
    io.stop();
    runner.join();
    return rc;
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace tarvonic::hub
