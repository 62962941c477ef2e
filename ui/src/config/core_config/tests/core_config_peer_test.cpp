// The text built from the stand-in's configuration, prepared as the host prepares it, loaded by
// the core's own `tarvonic check`.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

#include "TarvonicConfigCrypto/config_crypto.hpp"
#include "TarvonicConfigTOML/config_toml.hpp"
#include "common/process.hpp"
#include "config/core_config/config_manager.hpp"
#include "core_config_fixture.hpp"
#include "qt_test_env.hpp"
#include "zyvra/builtin_aes.hpp"

namespace appcore::config {
namespace {

namespace tc = zyvra::tarvonic_config;

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// What "startConnect" sends beside the text: the built-in key and the core's IV.
constexpr std::string_view kAesKey = zyvra::kBuiltinAesKey;
constexpr std::string_view kAesOffset = APPCORE_CONNECT_AES_OFFSET;
constexpr auto kCheckTimeout = std::chrono::seconds(20);

// Runs a built text through the two readers it has to satisfy: the host's parser and writer in
// this process, and the core's check command as a child process.
class CoreConfigPeerTest : public testing::BuildFolderTest {
 protected:
  // A manager made for this one call has no earlier build, and with no location given the text is
  // for smart mode.
  std::string buildText() {
    ConfigManager manager;
    auto configuration = testing::standInConfiguration();
    const ConfigContext context{
        .token = "tok-ada-1", .userRouterName = "smart-user", .clientVersion = "2.4.1"};
    return manager.handleConfig(configuration, testing::standInRules(), std::nullopt, context);
  }

  // Parsed into the host's record, the interface added, rendered and written, then encrypted in
  // place when a key is given.
  std::filesystem::path prepare(const std::string& text, bool encrypt) {
    auto config = tc::parse(text);
    EXPECT_TRUE(config) << config.error().description() << "\n" << text;
    // The expectation above only records the failure, so this return keeps the code below from
    // dereferencing an absent result; the caller gets an empty path.
    if (!config) return {};
    config->interfaceName = "lo";
    // Encryption replaces the file's content, so the two variants have names of their own and a
    // test can prepare both.
    const auto file = dir_ / (encrypt ? "tarvonic.toml" : "plain.toml");
    EXPECT_TRUE(tc::write(*config, tc::ConversionFormat::toml, tc::FormatOptions::defaults, file,
                          true, tc::TextEncoding::utf8));
    if (encrypt) {
      auto sealed = tc::encryptConfig(file, kAesKey, kAesOffset);
      EXPECT_TRUE(sealed) << sealed.error().description();
    }
    return file;
  }

  static tarvonic::common::ProcessResult check(std::vector<std::string> argv) {
    // Callers pass only what follows -c: {file, "-k", key} becomes tarvonic check -c file -k key.
    // The program is taken from the folder in TARVONIC_BIN_DIR.
    argv.insert(argv.begin(), {std::string(TARVONIC_BIN_DIR) + "/tarvonic", "check", "-c"});
    auto run = tarvonic::common::run_process(argv, kCheckTimeout);
    if (!run) {
      ADD_FAILURE() << run.error().text();
      // A program that could not be run yields a default result after the failure is recorded, so
      // the caller's own expectations still have something to read.
      return {};
    }
    EXPECT_FALSE(run->timed_out);
    return *run;
  }
};

TEST_F(CoreConfigPeerTest, CoreLoadsTheEncryptedAndThePlainText) {
  const std::string text = buildText();
  const auto sealed = prepare(text, true);
  // The key goes along for the encrypted file only; the plain one below is loaded without -k.
  const auto loaded = check({sealed.string(), "-k", std::string(kAesKey)});
  EXPECT_EQ(loaded.exit_status, 0) << loaded.output;
  // Compares the whole output, so an extra captured line fails the test even with exit status 0.
  EXPECT_EQ(loaded.output, "configuration ok\n");

  const auto plain = prepare(text, false);
  const auto loadedPlain = check({plain.string()});
  EXPECT_EQ(loadedPlain.exit_status, 0) << loadedPlain.output;
  EXPECT_EQ(loadedPlain.output, "configuration ok\n");
}

// Absent or unknown back-end values fall back, logged, to ones the host and the core load.
TEST_F(CoreConfigPeerTest, MissingOrUnknownValuesFallBackToOnesTheCoreLoads) {
  using Configuration = entities::PickUpPointConfigResponseData;
  struct Case {
    std::string name;
    std::function<void(Configuration&)> change;
    std::string logLevel;
    std::string enhancedMode;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no log-level", [](Configuration& c) { c.logLevel.reset(); }, "info", "fake-ip",
       "log-level missing, using \"info\""},
      {"unknown log-level", [](Configuration& c) { c.logLevel = "INFO"; }, "info", "fake-ip",
       "log-level \"INFO\" unknown, using \"info\""},
      {"no dns", [](Configuration& c) { c.dns.reset(); }, "info", "normal",
       "enhanced-mode missing, using \"normal\""},
      {"no fake-ip range", [](Configuration& c) { c.dns->fakeIpRange = ""; }, "info", "fake-ip",
       "fake-ip-range missing, using \"198.18.0.0/16\""},
      {"unknown enhanced mode", [](Configuration& c) { c.dns->enhancedMode = "proxy"; }, "info",
       "normal", "enhanced-mode \"proxy\" unknown, using \"normal\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one log, so without this a message from an earlier case could satisfy the
    // search below.
    global::LoggerManager::instance().clearOperationLogs();
    auto configuration = testing::standInConfiguration();
    c.change(configuration);
    ConfigManager manager;
    const ConfigContext context{
        .token = "tok-ada-1", .userRouterName = "smart", .clientVersion = "2.4.1"};
    const std::string text =
        manager.handleConfig(configuration, testing::standInRules(), std::nullopt, context);
    const auto table = testing::parseText(text);
    EXPECT_EQ(table["log_level"].value_or(std::string()), c.logLevel);
    EXPECT_EQ(table["dns"]["enhanced_mode"].value_or(std::string()), c.enhancedMode);
    const auto logs = global::LoggerManager::instance().readOperationLogs();
    // The message may stand anywhere in a line, so what the logger puts around it does not matter.
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& line) {
      return line.find(c.logged) != std::string::npos;
    })) << c.logged;
    const auto plain = prepare(text, false);
    const auto loaded = check({plain.string()});
    EXPECT_EQ(loaded.exit_status, 0) << loaded.output;
  }
}

// A route name the core can never send stops the host's parse and the core's check, both
// naming the proxy.
TEST_F(CoreConfigPeerTest, AnUnsendableRouteNameIsRefusedNamingTheProxy) {
  ConfigManager manager;
  const ConfigContext context{
      .token = "tok-ada-1", .userRouterName = "edge-user", .clientVersion = "2.4.1"};
  auto configuration = testing::standInConfiguration();
  const std::string text =
      manager.handleConfig(configuration, testing::standInRules(), std::nullopt, context);
  // The build has put the name into the text without objecting; the refusal comes from the
  // readers, and the host's parser is the first.
  const auto parsed = tc::parse(text);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().description().find("for proxy \"smart\", found \"edge-user\""),
            std::string::npos)
      << parsed.error().description();
  const auto file = dir_ / "unsendable.toml";
  // Written directly because prepare() parses first and would stop at this text. The temporary
  // stream is closed at the end of the statement, so the core reads a complete file.
  std::ofstream(file) << text;
  const auto loaded = check({file.string()});
  EXPECT_EQ(loaded.exit_status, 78);
  EXPECT_NE(loaded.output.find("proxy smart: router_name \"edge-user\" can never be sent"),
            std::string::npos)
      << loaded.output;
}

}  // namespace
}  // namespace appcore::config
