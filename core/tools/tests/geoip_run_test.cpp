// `tarvonic run` routing by the shipped country database: GEOIP,CN,DIRECT then MATCH,REJECT. The
// core runs in a namespace of its own that has only a loopback, so a DIRECT connection to a
// public address goes nowhere; the routes are read in the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tun_netns_support.hpp"
#include "upstream_dns_support.hpp"

namespace tarvonic {
namespace {

using namespace std::chrono_literals;
using dns::testing::Child;
using tarvonic::testing::Netns;
using tarvonic::testing::TempDir;

const std::string kTool = std::string(TARVONIC_BIN_DIR) + "/tarvonic";

TEST(GeoIpRunTest, TheShippedDatabaseSendsChinaDirectAndTheRestToReject) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  Netns ns(tarvonic::testing::netns_name("geo"));
  ASSERT_TRUE(ns.ok());
  TempDir dir;
  std::filesystem::copy_file(TARVONIC_COUNTRY_DB, dir.path() / "GeoIP2-Country.mmdb");
  // The namespace is new: any port is free in it.
  std::ofstream(dir.path() / "tarvonic.toml")
      << "port = 17890\nsocks_port = 17891\nlog_level = \"info\"\n"
         "rules = [\"GEOIP,CN,DIRECT\", \"MATCH,REJECT\"]\n[profile]\n"
         "[dns]\nenable = false\nlisten = \"127.0.0.1:0\"\nnameserver = []\n";
  Child core(ns.exec_argv({kTool, "run", "-c", (dir.path() / "tarvonic.toml").string(), "-d",
                           dir.path().string()}),
             dir.path() / "run.log");
  ASSERT_TRUE(core.wait_for_text("socks5 UDP listening", 10s)) << core.output();

  struct Case {
    std::string target;  // as the log writes it
    std::string url;
    std::string route;
  };
  const Case cases[] = {
      {"223.5.5.5:80", "http://223.5.5.5/", "match GEOIP(CN) using DIRECT"},
      {"114.114.114.114:80", "http://114.114.114.114/", "match GEOIP(CN) using DIRECT"},
      {"[2400:3200::1]:80", "http://[2400:3200::1]/", "match GEOIP(CN) using DIRECT"},
      {"8.8.8.8:80", "http://8.8.8.8/", "match MATCH() using REJECT"},
      {"[2001:4860:4860::8888]:80", "http://[2001:4860:4860::8888]/", "match MATCH() using REJECT"},
  };
  for (const auto& c : cases) {
    auto r = ns.exec({"curl", "-s", "-g", "--max-time", "5", "-x", "http://127.0.0.1:17890", c.url},
                     10s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(core.wait_for_text("--> " + c.target + " " + c.route, 5s)) << c.target << "\n"
                                                                           << core.output();
  }
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait_exit(10s), 0);
}

}  // namespace
}  // namespace tarvonic
