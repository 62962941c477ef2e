// `tarvonic run` as a whole: the start-up, the proxies, a reload by SIGHUP and the exit statuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy_server_test_support.hpp"
#include "upstream_dns_support.hpp"

namespace tarvonic {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using dns::testing::Child;
using dns::testing::free_port;
using tarvonic::testing::TempDir;

const std::string kTool = std::string(TARVONIC_BIN_DIR) + "/tarvonic";
const std::string kGeoIp =
    std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/geoip/GeoIP2-Country.mmdb";

struct Ports {
  std::uint16_t http = free_port();
  std::uint16_t socks = free_port();
  std::uint16_t dns = free_port();
};

std::string config_text(const Ports& p, std::string_view rule) {
  return "port = " + std::to_string(p.http) + "\nsocks_port = " + std::to_string(p.socks) +
         "\nlog_level = \"info\"\nrules = [\"" + std::string(rule) +
         "\"]\n[profile]\n[dns]\nenable = true\nlisten = \"127.0.0.1:" + std::to_string(p.dns) +
         "\"\nnameserver = []\nenhanced_mode = \"fake-ip\"\nfake_ip_range = \"198.18.0.0/16\"\n";
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(kGeoIp, dir.path() / "GeoIP2-Country.mmdb");
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  void write_config(std::string_view text) { std::ofstream(config()) << text; }
  std::string config() const { return (dir.path() / "tarvonic.toml").string(); }
  std::unique_ptr<Child> start() {
    return std::make_unique<Child>(
        std::vector<std::string>{kTool, "run", "-c", config(), "-d", dir.path().string()},
        dir.path() / "run.log");
  }
  // Started on `ports` with every connection DIRECT, once it serves. Free ports can be taken by
  // another test between asking and binding: tries a few sets.
  std::unique_ptr<Child> start_serving(Ports& ports) {
    std::unique_ptr<Child> child;
    for (int attempt = 0; attempt < 3; ++attempt) {
      ports = Ports();
      write_config(config_text(ports, "MATCH,DIRECT"));
      child = start();
      if (child->wait_for_text("socks5 UDP listening", 10s) && child->running()) break;
    }
    return child;
  }
  std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"curl", "-s", "--max-time", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tarvonic::testing::run_tool(argv).output;
  }

  TempDir dir;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
};

TEST_F(RunTest, ServesBothProxiesAndReloadsOnSighup) {
  tarvonic::testing::TinyHttpServer origin(io.get_executor());
  Ports ports;
  auto child = start_serving(ports);
  ASSERT_TRUE(child->running()) << child->output();

  std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/a";
  EXPECT_EQ(curl({"-x", "http://127.0.0.1:" + std::to_string(ports.http), target}),
            "origin saw GET /a");
  EXPECT_EQ(curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(ports.socks), target}),
            "origin saw GET /a");

  // Without name servers the proxies resolve a host name through the hosts file.
  std::string by_name = "http://localhost:" + std::to_string(origin.port()) + "/b";
  EXPECT_EQ(curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(ports.socks), by_name}),
            "origin saw GET /b");
  EXPECT_EQ(
      curl({"--noproxy", "", "-x", "http://127.0.0.1:" + std::to_string(ports.http), by_name}),
      "origin saw GET /b");
  EXPECT_EQ(origin.requests().size(), 4u);
  auto localhost_sessions = [&] {
    std::size_t n = 0;
    std::string out = child->output();
    std::string needle = "--> localhost:" + std::to_string(origin.port());
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(localhost_sessions(), 2u) << child->output();

  // A changed rule reaches the next request; the listeners stay as they were.
  write_config(config_text(ports, "MATCH,REJECT"));
  child->signal(SIGHUP);
  ASSERT_TRUE(child->wait_for_text("completed", 10s)) << child->output();
  EXPECT_EQ(curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(ports.socks), target}), "");
  EXPECT_NE(child->output().find("using REJECT"), std::string::npos) << child->output();

  // A file that fails to load changes nothing.
  write_config("not toml");
  child->signal(SIGHUP);
  ASSERT_TRUE(child->wait_for_text("failed", 10s)) << child->output();
  EXPECT_EQ(curl({"-x", "http://127.0.0.1:" + std::to_string(ports.http), target}).find("origin"),
            std::string::npos);

  child->signal(SIGTERM);
  EXPECT_EQ(child->wait_exit(10s), 0);
}

// The command starts itself again once with glibc's per-thread cache off, in the same process,
// and serves as before.
TEST_F(RunTest, RunsWithTheAllocatorsThreadCacheOff) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::string_view(tunables).find("tcache_count") != std::string::npos) {
    GTEST_SKIP() << "this environment sets the cache itself: " << tunables;
  }
  tarvonic::testing::TinyHttpServer origin(io.get_executor());
  Ports ports;
  auto child = start_serving(ports);
  ASSERT_TRUE(child->running()) << child->output();
  // Its surroundings as the kernel holds them: entries ended by NUL.
  std::ifstream file("/proc/" + std::to_string(child->pid()) + "/environ");
  std::vector<std::string> entries;
  for (std::string entry; std::getline(file, entry, '\0');) entries.push_back(entry);
  std::string wanted = "GLIBC_TUNABLES=";
  if (tunables != nullptr && *tunables != '\0') wanted += std::string(tunables) + ":";
  wanted += "glibc.malloc.tcache_count=0";
  EXPECT_NE(std::find(entries.begin(), entries.end(), wanted), entries.end());
  std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/a";
  EXPECT_EQ(curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(ports.socks), target}),
            "origin saw GET /a");
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait_exit(10s), 0);
}

// Every line at the most verbose level, with a password in each place a client or the
// configuration can put one: none of them may be written.
TEST_F(RunTest, PasswordsNeverReachTheTraceLog) {
  const std::string url_secret = "Url-s3cret-77";
  const std::string host_secret = "Host-s3cret-31";
  const std::string socks_secret = "Socks-s3cret-55";
  const std::string trojanx_secret = "Tx-s3cret-9f1";
  const std::string config_secret = "424242424242";
  tarvonic::testing::TinyHttpServer origin(io.get_executor());
  const auto closed = free_port();
  auto text_for = [&](const Ports& p, const std::string& password) {
    return "port = " + std::to_string(p.http) + "\nsocks_port = " + std::to_string(p.socks) +
           "\nlog_level = \"trace\"\nrules = [\"DOMAIN,tx.test,relay\", \"MATCH,DIRECT\"]\n"
           "[profile]\n[dns]\nenable = false\nlisten = \"127.0.0.1:0\"\nnameserver = []\n"
           "[[proxies]]\nname = \"relay\"\nprotocol = \"trojanx\"\n"
           "server = \"127.0.0.1\"\nsni = \"localhost\"\nport = " +
           std::to_string(closed) + "\npassword = " + password + "\n";
  };
  Ports ports;
  std::unique_ptr<Child> child;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ports = Ports();
    write_config(text_for(ports, "\"" + trojanx_secret + "\""));
    child = start();
    if (child->wait_for_text("socks5 UDP listening", 10s) && child->running()) break;
  }
  ASSERT_TRUE(child->running()) << child->output();
  const std::string http_proxy = "http://127.0.0.1:" + std::to_string(ports.http);
  const std::string origin_at = "127.0.0.1:" + std::to_string(origin.port());

  EXPECT_EQ(curl({"-x", http_proxy, "http://user:" + url_secret + "@" + origin_at + "/a"}),
            "origin saw GET /a");
  {
    // Origin form with the user information in "Host".
    asio::io_context client;
    auto s = tarvonic::testing::connect_blocking(client, ports.http);
    asio::write(s, asio::buffer("GET /b HTTP/1.1\r\nHost: user:" + host_secret + "@" + origin_at +
                                "\r\nConnection: close\r\n\r\n"));
    (void)tarvonic::testing::read_to_end(s);
  }
  {
    // SOCKS5 with the username/password method, which the empty user table refuses.
    asio::io_context client;
    auto s = tarvonic::testing::connect_blocking(client, ports.socks);
    std::string hello = std::string("\x05\x01\x02\x01\x04user", 9) +
                        static_cast<char>(socks_secret.size()) + socks_secret;
    asio::write(s, asio::buffer(hello));
    (void)tarvonic::testing::read_to_end(s);
  }
  // Through the trojanx outbound, whose relay is not there.
  (void)curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(ports.socks), "http://tx.test/"});
  // A reload of a file whose password is no string.
  write_config(text_for(ports, config_secret));
  child->signal(SIGHUP);
  ASSERT_TRUE(child->wait_for_text("failed", 10s)) << child->output();
  child->signal(SIGTERM);
  child->wait_exit(10s);

  const std::string log = child->output();
  EXPECT_NE(log.find("TRACE"), std::string::npos);
  for (const auto& secret :
       {url_secret, host_secret, socks_secret, trojanx_secret, config_secret}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

TEST_F(RunTest, ExitStatusesOfFailedAndAbortedRuns) {
  write_config("log_level = \"info\"\n");
  auto bad = start();
  EXPECT_EQ(bad->wait_exit(10s), 78);
  EXPECT_NE(bad->output().find("create tarvonic server: "), std::string::npos) << bad->output();
  EXPECT_NE(bad->output().find("missing field `profile`"), std::string::npos) << bad->output();

  // A taken port ends the whole run after start-up with 70.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Ports ports;
  ports.http = taken.local_endpoint().port();
  write_config(config_text(ports, "MATCH,DIRECT"));
  auto aborted = start();
  EXPECT_EQ(aborted->wait_exit(10s), 70);
  // The line names the listener and its address beside the system's text.
  EXPECT_NE(aborted->output().find("server aborted with HTTP proxy on 127.0.0.1:" +
                                   std::to_string(ports.http) + ": Address already in use"),
            std::string::npos)
      << aborted->output();
}

}  // namespace
}  // namespace tarvonic
