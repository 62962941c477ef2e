// The core wrapper against the real core: the status mapping, and start, stop and reload of an
// instance through the C entry points.
#include "tarvonic_kit.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dravik-tracing/tests/child_process.hpp"

namespace zyvra::daemon {
namespace {

using namespace std::chrono_literals;
using tarvonic::testing::run_in_child;
using tarvonic::testing::TempDir;
using E = Tarvonic::Error;

// The daemon's own instance id.
constexpr std::uint16_t kId = 10;

const std::string kGeoIp =
    std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/geoip/GeoIP2-Country.mmdb";

// A plain configuration that starts; with a SOCKS listener on loopback when `socks_port` is set.
std::string plain_config(std::uint16_t socks_port) {
  return "socks_port = " + std::to_string(socks_port) +
         "\nport = 0\nlog_level = \"warn\"\nrules = [\"MATCH,DIRECT\"]\n[profile]\n"
         "[dns]\nenable = false\nlisten = \"127.0.0.1:0\"\nnameserver = []\n";
}

TEST(TarvonicKitTest, StatusMapsToItsCase) {
  struct Case {
    std::int32_t status;
    std::optional<E> error;
  };
  const Case cases[] = {
      {INT32_MIN, std::nullopt}, {-78, std::nullopt},       {-1, std::nullopt},
      {0, std::nullopt},         {1, E::undefined},         {68, E::undefined},
      {69, E::runtimeFailure},   {70, E::serverAborted},    {71, E::osError},
      {72, E::undefined},        {73, E::undefined},        {74, E::ioError},
      {75, E::undefined},        {76, E::undefined},        {77, E::undefined},
      {78, E::loadConfigFailed}, {79, E::undefined},        {147, E::undefined},
      {255, E::undefined},       {INT32_MAX, E::undefined},
  };
  for (const auto& c : cases) EXPECT_EQ(mapCoreStatus(c.status), c.error) << c.status;
}

TEST(TarvonicKitTest, ErrorsCrossAsDomainCaseNumberAndText) {
  struct Case {
    E error;
    std::int64_t code;
    std::string text;
  };
  const Case cases[] = {
      {E::runtimeFailure, 0, "vpn core runtime failure"},
      {E::serverAborted, 1, "vpn core server aborted"},
      {E::osError, 2, "vpn core OS error"},
      {E::ioError, 3, "vpn core I/O error"},
      {E::loadConfigFailed, 4, "vpn core load config error"},
      {E::undefined, 5, "undefined error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_value(c.error),
              (ipc::ErrorValue{"TarvonicKit.Tarvonic.Error", c.code, c.text}));
  }
}

TEST(TarvonicKitTest, VersionIsTheKitsVersion) {
  EXPECT_EQ(Tarvonic::version(), Tarvonic::kitVersion);
  EXPECT_EQ(Tarvonic::version(), Tarvonic::version());
}

TEST(TarvonicKitTest, SignalsToAnIdNeverStartedAreFalse) {
  EXPECT_FALSE(Tarvonic::shutdown(4321));
  EXPECT_FALSE(Tarvonic::reload(4321));
}

TEST(TarvonicKitTest, RefusedStartsAreConfigurationErrors) {
  TempDir dir;
  std::filesystem::copy_file(kGeoIp, dir.path() / "GeoIP2-Country.mmdb");
  std::ofstream(dir.path() / "plain.toml") << plain_config(0);
  struct Case {
    std::string name;
    std::string home, config, key;
  };
  const Case cases[] = {
      {"missing configuration", dir.path().string(), (dir.path() / "none.toml").string(), ""},
      {"configuration is a folder", dir.path().string(), dir.path().string(), ""},
      {"missing home", (dir.path() / "none").string(), (dir.path() / "plain.toml").string(), ""},
      // The key reaches the core, which then reads the plain file (that would start without a
      // key) as an encrypted one.
      {"key on a plain file", dir.path().string(), (dir.path() / "plain.toml").string(),
       "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    auto r = run_in_child([&] { return Tarvonic::startup(kId, c.home, c.config, c.key); });
    EXPECT_EQ(r.exit_code, 78) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(mapCoreStatus(r.exit_code), E::loadConfigFailed);
  }
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Exit codes of the child below beside the status 0 it passes on.
enum Step { kReturnedEarly = 3, kNeverListened = 4, kSignalRefused = 5, kStillRunning = 6 };

// Starts a SOCKS instance with an empty key on its own thread and stops it once it serves.
int run_until_shutdown() {
  TempDir home;
  std::filesystem::copy_file(kGeoIp, home.path() / "GeoIP2-Country.mmdb");
  std::uint16_t port = free_port();
  auto config = home.path() / "tarvonic.toml";
  std::ofstream(config) << plain_config(port);
  auto ended = std::make_shared<std::promise<std::int32_t>>();
  auto status = ended->get_future();
  std::thread([ended, home = home.path().string(), config = config.string()] {
    ended->set_value(Tarvonic::startup(kId, home, config, ""));
  }).detach();

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!accepts(port)) {
    if (status.wait_for(0s) == std::future_status::ready) {
      std::fprintf(stderr, "startup returned %d before serving\n", status.get());
      return kReturnedEarly;
    }
    if (std::chrono::steady_clock::now() >= deadline) return kNeverListened;
    std::this_thread::sleep_for(20ms);
  }
  // Serving, and the start-up call still blocks.
  if (status.wait_for(200ms) == std::future_status::ready) return kReturnedEarly;
  if (!Tarvonic::reload(kId)) return kSignalRefused;
  if (!Tarvonic::shutdown(kId)) return kSignalRefused;
  if (status.wait_for(10s) != std::future_status::ready) return kStillRunning;
  std::int32_t s = status.get();
  std::fprintf(stderr, "startup returned %d\n", s);
  return s;
}

TEST(TarvonicKitTest, StartBlocksUntilShutdownThenReturnsZero) {
  tarvonic::testing::ChildResult r;
  // A free port can be taken by another test before the core binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = run_in_child(run_until_shutdown);
    if (r.exit_code != kReturnedEarly && r.exit_code != 70) break;
  }
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("startup returned 0"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zyvra::daemon
