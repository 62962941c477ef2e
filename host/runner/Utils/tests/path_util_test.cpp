/*
 * Checks how the application's folders are composed from HOME, XDG_DATA_HOME and the bundle name,
 * and which of them are created by asking for them. The bundle name is set once for the whole run,
 * while the fixture points both variables into a temporary folder for each test. The paths build
 * on each other, so a folder that cannot be made turns the paths below it into none.
 */
#include "Utils/path_util.hpp"

#include <gtest/gtest.h>

#include <AppleExtension/bundle.hpp>
#include <thread>
#include <vector>

#include "support/shell_test_support.hpp"

namespace zyvra {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// The bundle folder name is read once per process: the shipped name from the start.
class ShippedBundle : public ::testing::Environment {
 public:
  void SetUp() override {
    apple_extension::Bundle::setMain(
        apple_extension::Bundle(nlohmann::json{{"CFBundleName", "Zyvra"}}));
  }
};
// GoogleTest takes ownership of the environment and runs its SetUp ahead of the first test.
// Registering it in a static initializer puts this before RUN_ALL_TESTS.
const auto* const kBundle = ::testing::AddGlobalTestEnvironment(new ShippedBundle);

class PathUtilTest : public ::testing::Test {
 protected:
  // Must stay the first member: the members below are initialized in this order and build their
  // paths from it.
  TempFolder temp_;
  ScopedEnv home_{"HOME", (temp_ / "home").string()};
  ScopedEnv data_{"XDG_DATA_HOME", (temp_ / "data").string()};
  fs::path config_ = temp_ / "data/zyvra/.config/zyvra";
};

// An absolute right side is appended, where operator/ of fs::path would drop the left one:
// "/home/u" and "/.local/state" give "/home/u/.local/state". An empty or "." side adds nothing, so
// "." with "/x" is "/x".
TEST(PathJoinTest, KeepsExactlyOneSlashAndAppendsAbsoluteRightSides) {
  struct Case {
    std::string a, b, joined;
  } cases[] = {
      {"/home/u", "/.local/state", "/home/u/.local/state"},
      {"/home/u/", "/.local/state", "/home/u/.local/state"},
      {"/home/u/", "x", "/home/u/x"},
      {"/home/u", "x", "/home/u/x"},
      {"", "x", "x"},
      {".", "/x", "/x"},
      {"/a", "", "/a"},
      {"/a", ".", "/a"},
      {"/a//", "/b", "/a//b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathUtil::join(c.a, c.b), fs::path(c.joined)) << c.a << " + " << c.b;
  }
}

TEST_F(PathUtilTest, ComposesTheSharedFolderAndItsFilesAndMakesOnlyFolders) {
  EXPECT_EQ(PathUtil::bundleFolderName(), "zyvra");
  // Nothing exists yet, so the folder found two lines on was made by the call for the file's path.
  // The file itself is not created.
  EXPECT_FALSE(fs::exists(temp_ / "data"));
  EXPECT_EQ(PathUtil::tarvonicConfigPath(), config_ / "tarvonic.toml");
  EXPECT_TRUE(fs::is_directory(config_));
  EXPECT_FALSE(fs::exists(config_ / "tarvonic.toml"));
  EXPECT_EQ(PathUtil::zyvraHomePath(), temp_ / "data/zyvra");
  EXPECT_EQ(PathUtil::zyvraConfigPath(), config_);
  EXPECT_EQ(PathUtil::tarvonicConfigPath_decrypted(), config_ / "tarvonic_decrypted.toml");
  EXPECT_EQ(PathUtil::userInfoPath(), config_ / "userInfo.json");
  EXPECT_EQ(PathUtil::geoipPath(), config_ / "GeoIP2-Country.mmdb");
  EXPECT_EQ(PathUtil::operationNativeLogPath(), config_ / "operation_native.log");
  EXPECT_EQ(PathUtil::zyvraDiagnosticReportsPath(), config_ / "DiagnosticReports");
  EXPECT_TRUE(fs::is_directory(config_ / "DiagnosticReports"));
  EXPECT_EQ(PathUtil::applicationSupportPath(), temp_ / "data");
}

TEST_F(PathUtilTest, WithoutABundleNameTheHomeIsApplicationSupportItself) {
  // With an empty name no folder is added, so the result is the data folder itself.
  EXPECT_EQ(PathUtil::zyvraHomePath(""), temp_ / "data");
}

TEST_F(PathUtilTest, ARelativeDataHomeFallsBackToTheHomeFolder) {
  // Replaces the fixture's value. The XDG rules accept only absolute paths, so the default below
  // HOME, .local/share, is used.
  ScopedEnv relative("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(PathUtil::zyvraConfigPath(), temp_ / "home/.local/share/zyvra/.config/zyvra");
}

TEST_F(PathUtilTest, ADeletedConfigurationFolderComesBackOnTheNextRead) {
  ASSERT_TRUE(PathUtil::zyvraConfigPath());
  // The earlier call already made the folder, so this shows that the existence is checked on each
  // read and not remembered.
  fs::remove_all(temp_ / "data/zyvra");
  EXPECT_EQ(PathUtil::userInfoPath(), config_ / "userInfo.json");
  EXPECT_TRUE(fs::is_directory(config_));
}

TEST_F(PathUtilTest, AFileInPlaceOfTheFolderIsAcceptedButNothingGoesBelowIt) {
  testing_support::writeText(config_, "not a folder");
  // Whatever exists at the path is accepted, folder or not. The next call needs a folder below it,
  // which a plain file cannot hold, so it gives none.
  EXPECT_EQ(PathUtil::zyvraConfigPath(), config_);
  EXPECT_EQ(PathUtil::zyvraDiagnosticReportsPath(), std::nullopt);
  EXPECT_EQ(testing_support::readText(config_), "not a folder");
}

TEST_F(PathUtilTest, AFolderThatCannotBeMadeIsNone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into a read-only folder";
  fs::create_directories(temp_ / "data");
  // The owner may still list and enter the folder but not create entries, so making zyvra inside
  // it fails and the failure passes up through each path built on it.
  fs::permissions(temp_ / "data", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(PathUtil::zyvraHomePath(), std::nullopt);
  EXPECT_EQ(PathUtil::zyvraConfigPath(), std::nullopt);
  EXPECT_EQ(PathUtil::tarvonicConfigPath(), std::nullopt);
  fs::permissions(temp_ / "data", fs::perms::owner_all);
}

TEST_F(PathUtilTest, UserReportsSitBelowTheHomeWithOneSlash) {
  for (const std::string& home : {(temp_ / "home").string(), (temp_ / "home").string() + "/"}) {
    ScopedEnv env("HOME", home);
    // Compared as text, because fs::path equality ignores a doubled slash and would hide one left
    // by the HOME that ends in a slash.
    EXPECT_EQ(PathUtil::userDiagnosticReportsPath()->string(),
              (temp_ / "home").string() + "/.local/state/zyvra/DiagnosticReports");
  }
  EXPECT_TRUE(fs::is_directory(temp_ / "home/.local/state/zyvra/DiagnosticReports"));
}

// The folder does not exist when the threads start, so they race to create it. A thread that loses
// the race must still get the path, not none.
TEST_F(PathUtilTest, ThreadsEnsuringOneFolderAllSucceed) {
  constexpr int kThreads = 16;
  // Sized up front, so each thread writes its own element and the vector never reallocates under
  // them.
  std::vector<std::optional<fs::path>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&results, i] { results[i] = PathUtil::zyvraDiagnosticReportsPath(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, config_ / "DiagnosticReports");
}

}  // namespace
}  // namespace zyvra
