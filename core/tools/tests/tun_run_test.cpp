// `tarvonic run` with `tun.enable` and `auto_route` inside a network namespace of the test: the
// core makes the tun device, gives it 198.18.0.1/16 and the nine routes, answers DNS at 6.6.6.6
// from the tun, and carries curl's connection by name through DIRECT to a server namespace, whose
// dnsmasq is the core's own name server.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "hub/interface_configurator.hpp"
#include "tun_netns_support.hpp"
#include "upstream_dns_support.hpp"

namespace tarvonic {
namespace {

using namespace std::chrono_literals;
using dns::testing::Child;
using testing::Netns;

const std::string kTool = std::string(TARVONIC_BIN_DIR) + "/tarvonic";
const std::string kGeoIp =
    std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/geoip/GeoIP2-Country.mmdb";

TEST(TunRunTest, TarvonicRunWithTunAndAutoRoute) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and a tun device";
  Netns app(testing::netns_name("ra")), srv(testing::netns_name("rs"));
  ASSERT_TRUE(testing::join_app_and_servers(app, srv));
  testing::Servers servers(srv);
  testing::TempDir home;
  Child dnsmasq(
      srv.exec_argv({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                     "--listen-address=10.99.0.2", "--port=53", "--address=/web.test/10.99.0.2"}),
      home.path() / "dnsmasq.log");
  ASSERT_TRUE(dnsmasq.started());

  std::filesystem::copy_file(kGeoIp, home.path() / "GeoIP2-Country.mmdb");
  auto config = home.path() / "tarvonic.toml";
  std::ofstream(config) << "log_level = \"info\"\n"
                           "rules = [\"MATCH,DIRECT\"]\n"
                           "[profile]\n"
                           "[dns]\n"
                           "enable = false\n"
                           "listen = \"127.0.0.1:5353\"\n"
                           "nameserver = [\"10.99.0.2\"]\n"
                           "enhanced_mode = \"fake-ip\"\n"
                           "fake_ip_range = \"198.18.0.0/16\"\n"
                           "[tun]\n"
                           "enable = true\n"
                           "auto_route = true\n"
                           "auto_detect_interface = false\n";
  Child core(app.exec_argv({kTool, "run", "-c", config.string(), "-d", home.path().string()}),
             home.path() / "run.log");
  ASSERT_TRUE(core.wait_for_text("tarvonic using tun device: utun", 20s)) << core.output();

  // The device has its address and the routes.
  auto addr = app.exec({"ip", "-4", "addr", "show", "dev", "utun0"}, 10s);
  ASSERT_TRUE(addr);
  EXPECT_NE(addr->output.find("198.18.0.1/16"), std::string::npos) << addr->output;
  auto routes = app.exec({"ip", "route", "show"}, 10s);
  ASSERT_TRUE(routes);
  for (auto net : hub::kTunRouteList) {
    EXPECT_NE(routes->output.find(std::string(net)), std::string::npos) << net;
  }

  testing::TempDir dir;
  std::string down = (dir.path() / "down").string();
  auto get =
      app.exec({"curl", "-sS", "--max-time", "60", "-o", down, "http://web.test:8080/big"}, 70s);
  ASSERT_TRUE(get);
  EXPECT_TRUE(get->success()) << get->output << core.output();
  std::size_t size = 0;
  EXPECT_EQ(testing::file_digest(down, &size), testing::pattern_digest(21, testing::kHttpBytes));
  EXPECT_EQ(size, testing::kHttpBytes);

  core.signal(SIGTERM);
  EXPECT_EQ(core.wait_exit(10s), 0) << core.output();
}

}  // namespace
}  // namespace tarvonic
