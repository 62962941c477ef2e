/*
 * Runs the built command as a child process with `check -c` on sample files and compares its exit
 * status and printed text with what is expected. Good files must give 0, and files that cannot be
 * read or are refused must give 78. The route name cases edit a copy of a good fixture, so that
 * only the names under test differ.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "loader_support.hpp"

namespace {

const std::string kFixtures = std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/config/";

// When the process cannot be run, the failure is recorded and an empty result returned, so the
// caller's own expectations still run.
tarvonic::common::ProcessResult check(const std::string& file) {
  auto run = tarvonic::common::run_process(
      {std::string(TARVONIC_BIN_DIR) + "/tarvonic", "check", "-c", file}, std::chrono::seconds(10));
  if (!run) {
    ADD_FAILURE() << run.error().text();
    return {};
  }
  return *run;
}

TEST(ConfigCheckTest, GoodFileIsOk) {
  auto example = check(std::string(TARVONIC_SOURCE_DIR) + "/core/examples/local.toml");
  EXPECT_EQ(example.exit_status, 0) << example.output;
  EXPECT_EQ(example.output, "configuration ok\n");

  auto full = check(kFixtures + "full.toml");
  EXPECT_EQ(full.exit_status, 0) << full.output;
}

TEST(ConfigCheckTest, BadFileShowsTheReadersError) {
  // 65536 is one more than a u16 can hold.
  auto bad = check(kFixtures + "bad_port.toml");
  EXPECT_EQ(bad.exit_status, 78);
  EXPECT_EQ(bad.output,
            "invalid value: integer `65536`, expected u16 for key `port` at line 4 column 8\n");

  auto secret = check(kFixtures + "secret_value.toml");
  EXPECT_EQ(secret.exit_status, 78);
  // Unlike the port error above, this one must name the key and the wrong type without repeating
  // the value.
  EXPECT_EQ(secret.output.find("424242424242"), std::string::npos) << secret.output;
  EXPECT_NE(secret.output.find("invalid type: integer, expected a string for key `proxies"),
            std::string::npos)
      << secret.output;

  auto missing = check(kFixtures + "no_such_file.toml");
  EXPECT_EQ(missing.exit_status, 78);
  EXPECT_NE(missing.output.find("no_such_file.toml"), std::string::npos) << missing.output;
}

// A trojanx route name that every request would be refused for fails the check, naming the proxy.
TEST(ConfigCheckTest, RouteNamesTheCoreCannotSendAreRefused) {
  struct Case {
    std::string route;
    std::string source;  // "" for none
    bool ok;
  };
  // The prefix is matched with case, so "Smart-1" fails, and an empty route passes. A source name
  // does not rescue a bad route, as "edge-1" shows.
  const std::vector<Case> cases = {
      {"line-1", "desktop", true},
      {"smart-sg", "", true},
      {"line-de", "", true},
      {"", "", true},  // what the client writes for a proxy that is not its default
      {"edge-1", "desktop", false},
      {"edge-sg", "", false},
      {"Smart-1", "", false},
  };
  tarvonic::testing::TempDir dir;
  const std::string full = tarvonic::testing::read_file(kFixtures + "full.toml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    std::string text = full;
    auto swap = [&](const std::string& from, const std::string& to) {
      const auto at = text.find(from);
      // Without this check a changed fixture would leave the text as it was and the case would
      // test nothing. A failure leaves only the lambda, not the test.
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    };
    swap("router_name = \"line-1\"", "router_name = \"" + c.route + "\"");
    swap("source_name = \"desktop\"", "source_name = \"" + c.source + "\"");
    const auto result = check(tarvonic::testing::write_file(dir, "route.toml", text));
    if (c.ok) {
      EXPECT_EQ(result.exit_status, 0) << result.output;
    } else {
      EXPECT_EQ(result.exit_status, 78);
      EXPECT_EQ(result.output, "Invalid value: proxy proxy-a: router_name \"" + c.route +
                                   "\" can never be sent: it must begin with \"smart\" or "
                                   "\"line\"\n");
    }
  }
}

}  // namespace
