/*
 * Pins down what callers of the config library rely on: its version and error texts, the exact
 * spelling of enumeration values, the IPv6 getter and setter, and reading a config file as raw
 * text. The plain tests work on values in memory, while the ConfigStrTest ones write real files
 * into a temporary folder that the shared fixture creates and removes around each test.
 */
#include "TarvonicConfig/tarvonic_config.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace zyvra::tarvonic_config {
namespace {

using testing::TempFolderTest;

TEST(TarvonicConfigTest, VersionAndErrorTexts) {
  EXPECT_EQ(version, "0.1.7");
  const std::vector<std::pair<TarvonicConfigError, std::string>> cases{
      {TarvonicConfigError::configPathBuildFailed, "config path build failed"},
      {TarvonicConfigError::configNotExist, "config not exist"},
      {TarvonicConfigError::cryptoKeyInvalid, "crypto key invalid"},
      {TarvonicConfigError::cryptoIVInvalid, "crypto iv invalid"},
      {TarvonicConfigError::cryptoFailed, "crypto failed"},
      {TarvonicConfigError::jsonParseFailed, "json parse failed"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(errorDescription(error), text);
    // What a caller shows of a failure is the same fixed text.
    EXPECT_EQ(Failure(error).description(), text);
  }
}

// Matching is exact in case and punctuation: "fake-ip" parses, while "fake_ip" and "fakeIP" give
// nullopt rather than falling back to a default mode.
TEST(TarvonicConfigTest, EnumerationsFromTheirExactText) {
  EXPECT_EQ(logLevelFromRawValue("warn"), LogLevel::warn);
  EXPECT_EQ(logLevelFromRawValue("Warn"), std::nullopt);
  EXPECT_EQ(rawValue(LogLevel::trace), "trace");
  EXPECT_EQ(enhancedModeFromRawValue("fake-ip"), DNS::EnhancedMode::fakeIP);
  EXPECT_EQ(enhancedModeFromRawValue("fake_ip"), std::nullopt);
  EXPECT_EQ(enhancedModeFromRawValue("fakeIP"), std::nullopt);
  // The core loads no "proxy" mode, so neither does the application.
  EXPECT_EQ(enhancedModeFromRawValue("proxy"), std::nullopt);
  EXPECT_EQ(rawValue(DNS::EnhancedMode::normal), "normal");
}

TEST(TarvonicConfigTest, IsIPv6EnabledReadsBothFlags) {
  struct Case {
    std::optional<bool> ipv6;
    std::optional<DNS> dns;
    bool expected;
  };
  // IPv6 counts as on only when the top-level flag and the DNS flag are both present and true. An
  // absent flag or an absent DNS section reads as off, so one true flag is not enough.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, false},
      {true, std::nullopt, false},
      {true, DNS{}, false},
      {true, DNS{.ipv6 = false}, false},
      {false, DNS{.ipv6 = true}, false},
      {std::nullopt, DNS{.ipv6 = true}, false},
      {true, DNS{.ipv6 = true}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TarvonicConfig config{.ipv6 = cases[i].ipv6, .dns = cases[i].dns};
    EXPECT_EQ(config.isIPv6Enabled(), cases[i].expected) << "case " << i;
  }
}

TEST(TarvonicConfigTest, SettingIPv6TouchesOnlyTheTwoFlags) {
  TarvonicConfig withoutDns{.ipv6Switch = false};
  // With no DNS section the setter writes the top-level flag and does not create the section, so
  // the getter still answers false right after IPv6 was switched on.
  withoutDns.setIPv6Enabled(true);
  EXPECT_EQ(withoutDns.ipv6, true);
  EXPECT_FALSE(withoutDns.dns.has_value());
  EXPECT_FALSE(withoutDns.isIPv6Enabled());
  EXPECT_EQ(withoutDns, (TarvonicConfig{.ipv6 = true, .ipv6Switch = false}));

  TarvonicConfig withDns{.dns = DNS{.enable = true}, .tunnelIpv6Address = "fd00::2"};
  withDns.setIPv6Enabled(false);
  EXPECT_EQ(withDns, (TarvonicConfig{.ipv6 = false,
                                     .dns = DNS{.enable = true, .ipv6 = false},
                                     .tunnelIpv6Address = "fd00::2"}));
  withDns.setIPv6Enabled(true);
  EXPECT_TRUE(withDns.isIPv6Enabled());
}

class ConfigStrTest : public TempFolderTest {};

TEST_F(ConfigStrTest, UnreadableFilesAreConfigNotExist) {
  put(file("empty.toml"), "");
  // Byte 0xFC is a u-umlaut in Latin-1 but cannot occur in valid UTF-8, so this file exists and
  // has content yet still counts as unreadable.
  put(file("latin1.toml"), "name = \"Z\xfcrich\"\n");
  const std::vector<std::filesystem::path> unreadable{file("missing.toml"), file("empty.toml"),
                                                      file("latin1.toml"), folder()};
  for (const auto& path : unreadable) {
    auto text = TarvonicConfig::configStr(path);
    ASSERT_FALSE(text) << path;
    EXPECT_EQ(text.error(), Failure(TarvonicConfigError::configNotExist)) << path;
  }
}

TEST_F(ConfigStrTest, TextComesBackUntrimmed) {
  // Line breaks alone are content: three of them come back as they are, whereas a file of zero
  // bytes is an error.
  put(file("breaks.toml"), "\n\n\n");
  EXPECT_EQ(TarvonicConfig::configStr(file("breaks.toml")), std::string("\n\n\n"));
  put(file("plain.toml"), "  port = 1 \r\n");
  EXPECT_EQ(TarvonicConfig::configStr(file("plain.toml")), std::string("  port = 1 \r\n"));
}

}  // namespace
}  // namespace zyvra::tarvonic_config
