/*
 * Gives tests a network they may change. TestNamespace builds two namespaces joined by a veth
 * pair, and runInside starts this same test program in the first one with a filter for one
 * disabled test and a variable that tells it where it is. A private network and mount namespace
 * can be used instead, for tests that also bind files over system ones. Commands go through run,
 * which collects the output of failures for the assertion message.
 */
#include "test_namespace.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/process.hpp"

namespace zyvra::network_kit::testing {

namespace {

// Only its presence is checked, not its value.
constexpr const char* kInsideVariable = "ZYVRA_NETWORK_TEST_NAMESPACE";
constexpr auto kCommandLimit = std::chrono::seconds(20);
// Longer than the limit for one command, because the inner test runs several commands and waits
// for their effects.
constexpr auto kInsideLimit = std::chrono::seconds(90);

}  // namespace

bool insideTestNamespace() { return std::getenv(kInsideVariable) != nullptr; }

// The inside check comes first so that an inner run never builds namespaces of its own. An empty
// result means the tests can run.
std::string whyNoTestNamespace() {
  if (insideTestNamespace()) return "this is the run inside the namespace";
  if (::geteuid() != 0) return "needs root to make network namespaces";
  if (!run({"ip", "-V"})) return "needs the ip program";
  return {};
}

bool run(const std::vector<std::string>& argv, std::string* log) {
  auto result = tarvonic::common::run_process(argv, kCommandLimit);
  bool ok = result && result->success();
  // Only failures are logged, each with its command line; the log may be null.
  if (!ok && log) {
    for (const auto& arg : argv) *log += arg + " ";
    *log += "=> " + (result ? result->output : result.error().chain_text()) + "\n";
  }
  return ok;
}

TestNamespace::TestNamespace(const std::string& tag) {
  name_ = "zyvra-" + tag + "-" + std::to_string(::getpid());
  peer_ = name_ + "-p";
  auto in = [this](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", name_});
    return run(args, &log_);
  };
  auto inPeer = [this](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", peer_});
    return run(args, &log_);
  };
  // The chain stops at the first failure, whose command is then in the log. The order matters:
  // both namespaces exist before the veth spans them, and v0 has its address and is up before the
  // default route, because the gateway has to be reachable. v1 must be up as well, or v0 would
  // have no carrier.
  ok_ = run({"ip", "netns", "add", name_}, &log_) && run({"ip", "netns", "add", peer_}, &log_) &&
        in({"link", "set", "lo", "up"}) &&
        in({"link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", peer_}) &&
        in({"addr", "add", std::string(kV0Address) + "/24", "dev", "v0"}) &&
        inPeer({"addr", "add", std::string(kV1Address) + "/24", "dev", "v1"}) &&
        inPeer({"link", "set", "v1", "up"}) && in({"link", "set", "v0", "up"}) &&
        in({"route", "add", "default", "via", kV1Address, "dev", "v0", "metric", "100"});
}

TestNamespace::~TestNamespace() {
  // Runs even after a failed setup, so a half-built pair is removed too; errors are ignored.
  // Deleting a namespace also removes its veth end.
  run({"ip", "netns", "del", name_});
  run({"ip", "netns", "del", peer_});
}

namespace {

// Runs `test` of this binary behind `prefix` (a program that enters namespaces).
bool runThisTest(std::vector<std::string> prefix, const std::string& test, std::string& output) {
  std::error_code ec;
  // Resolved here because in the started program /proc/self would mean that program itself.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    output = "cannot find this test program: " + ec.message();
    return false;
  }
  prefix.insert(prefix.end(), {"env", std::string(kInsideVariable) + "=1", self.string(),
                               "--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
  auto result = tarvonic::common::run_process(prefix, kInsideLimit);
  if (!result) {
    output = result.error().chain_text();
    return false;
  }
  output = result->output;
  // A filter that matched nothing also exits with 0.
  return result->success() && output.find("[  PASSED  ] 1 test") != std::string::npos;
}

}  // namespace

bool TestNamespace::runInside(const std::string& test, std::string& output) const {
  return runThisTest({"ip", "netns", "exec", name_}, test, output);
}

::testing::AssertionResult passesInPrivateNetworkAndMounts(const std::string& test) {
  std::string output;
  // Private propagation keeps mounts made by the inner test from reaching the host.
  if (!runThisTest({"unshare", "--net", "--mount", "--propagation", "private"}, test, output)) {
    return ::testing::AssertionFailure() << output;
  }
  return ::testing::AssertionSuccess();
}

bool bindOverFile(const std::string& content, const std::string& target, std::string* log) {
  auto file =
      std::filesystem::temp_directory_path() / ("zyvra-bind-" + std::to_string(::getpid()) + "-" +
                                                std::filesystem::path(target).filename().string());
  {
    std::ofstream out(file, std::ios::trunc);
    out << content;
    if (!out) {
      if (log) *log += "cannot write " + file.string() + "\n";
      return false;
    }
  }
  // Hides the target in the current mount namespace, so callers belong in a run with private
  // mounts.
  if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    if (log)
      *log +=
          "cannot bind " + file.string() + " over " + target + ": " + std::strerror(errno) + "\n";
    return false;
  }
  return true;
}

::testing::AssertionResult passesInNewNamespace(const std::string& tag, const std::string& test) {
  // The destructor removes the namespaces on each return path.
  TestNamespace ns(tag);
  if (!ns.ok()) return ::testing::AssertionFailure() << "cannot make the namespace:\n" << ns.log();
  std::string output;
  if (!ns.runInside(test, output)) return ::testing::AssertionFailure() << output;
  return ::testing::AssertionSuccess();
}

// The caller owns the returned descriptor; closing it removes the device, which is not made
// persistent.
int openTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Longer names are cut; the zeroed request keeps the last byte as terminator.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zyvra::network_kit::testing
