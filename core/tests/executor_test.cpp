// The start-up's order and its all-or-nothing failures. The start-up sets up process-wide state
// (logging, configuration directory), so each case runs in a forked child.
#include "hub/executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "dravik-tracing/tests/child_process.hpp"

namespace tarvonic::hub {
namespace {

namespace asio = boost::asio;
using tarvonic::testing::run_in_child;
using tarvonic::testing::TempDir;

// Copied into each case's home directory under the same file name.
const std::string kGeoIp =
    std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/geoip/GeoIP2-Country.mmdb";

// Must come last in a configuration: in TOML, keys after a table header belong to that table. Port
// 0 lets the system choose a free port.
constexpr std::string_view kDns =
    "[dns]\nenable = false\nlisten = \"127.0.0.1:0\"\nnameserver = []\n";

// Starts an instance on `config` in a fresh home; writes the task names, or the error, on
// standard error (the log goes to standard output).
int start_and_report(const std::string& config) {
  // Removed with its contents only when this function returns, so it outlives the instance started
  // on it.
  TempDir home;
  std::filesystem::copy_file(kGeoIp, home.path() / "GeoIP2-Country.mmdb");
  auto path = home.path() / "tarvonic.toml";
  std::ofstream(path) << config;
  asio::io_context io;
  auto started = asio::co_spawn(io, start_executor({home.path().string(), path.string()}, ""),
                                asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Runs the context in slices of at most 50 ms and looks at the future in between, so a start
  // that never completes ends at the deadline instead of blocking the child.
  while (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  // A code of its own, so a start that hangs cannot pass for one that failed with an error, which
  // gives 1.
  if (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return 2;
  auto r = started.get();
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().chain_text().c_str());
    return 1;
  }
  for (const auto& name : r->tasks->names()) std::fprintf(stderr, "%s\n", name.c_str());
  // Asks the started tasks to stop before the context they run on is destroyed.
  r->tasks->cancel_all();
  return 0;
}

TEST(ExecutorTest, TasksFollowTheFixedOrder) {
  struct Case {
    std::string config;
    std::string tasks;
  };
  // Both ports are 0 in the second case, and the expected list has no task for either.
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
    // Compares the whole of standard error, so an extra task, a missing one or a changed order
    // fails the case.
    EXPECT_EQ(r.err, c.tasks);
  }
}

TEST(ExecutorTest, FailuresEndTheStartWithTheirTexts) {
  struct Case {
    std::string config;
    std::string text;
  };
  // The two fake-IP cases fail although the DNS server is disabled, so the range is checked
  // regardless of `enable`. The last case shows that outbound names are case-sensitive: "DIRECT"
  // starts in the test above, "direct" is not found.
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
    // Searches for a part of the text, because the printed chain may wrap the cause in further
    // context.
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tarvonic::hub
