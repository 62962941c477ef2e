// The text built from the stand-in's configuration, prepared as the host prepares it, loaded by
// the core's own `tarvonic check`.
#include <gtest/gtest.h>

#include <chrono>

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

class CoreConfigPeerTest : public testing::BuildFolderTest {
 protected:
  std::string buildText() {
    ConfigManager manager;
    auto configuration = testing::standInConfiguration();
    const ConfigContext context{
        .token = "tok-ada-1", .userRouterName = "edge-user", .clientVersion = "2.4.1"};
    return manager.handleConfig(configuration, testing::standInRules(), std::nullopt, context);
  }

  // Parsed into the host's record, the interface added, rendered and written, then encrypted in
  // place when a key is given.
  std::filesystem::path prepare(const std::string& text, bool encrypt) {
    auto config = tc::parse(text);
    EXPECT_TRUE(config) << config.error().description() << "\n" << text;
    if (!config) return {};
    config->interfaceName = "lo";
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
    argv.insert(argv.begin(), {std::string(TARVONIC_BIN_DIR) + "/tarvonic", "check", "-c"});
    auto run = tarvonic::common::run_process(argv, kCheckTimeout);
    if (!run) {
      ADD_FAILURE() << run.error().text();
      return {};
    }
    EXPECT_FALSE(run->timed_out);
    return *run;
  }
};

TEST_F(CoreConfigPeerTest, CoreLoadsTheEncryptedAndThePlainText) {
  const std::string text = buildText();
  const auto sealed = prepare(text, true);
  const auto loaded = check({sealed.string(), "-k", std::string(kAesKey)});
  EXPECT_EQ(loaded.exit_status, 0) << loaded.output;
  EXPECT_EQ(loaded.output, "configuration ok\n");

  const auto plain = prepare(text, false);
  const auto loadedPlain = check({plain.string()});
  EXPECT_EQ(loadedPlain.exit_status, 0) << loadedPlain.output;
  EXPECT_EQ(loadedPlain.output, "configuration ok\n");
}

// Absent back-end values give empty texts, which the core refuses: the start fails at the host.
TEST_F(CoreConfigPeerTest, CoreRefusesAnEmptyLogLevel) {
  ConfigManager manager;
  auto configuration = testing::standInConfiguration();
  configuration.logLevel.reset();
  const std::string text =
      manager.handleConfig(configuration, testing::standInRules(), std::nullopt, {});
  // The host's own record already refuses the empty level.
  EXPECT_FALSE(tc::parse(text));
}

}  // namespace
}  // namespace appcore::config
