#include "client_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "dravik-tracing/tests/child_process.hpp"

namespace zyvra::daemon {
namespace {

using tarvonic::testing::TempDir;
namespace fs = std::filesystem;

TEST(ClientPathsTest, OnlyTheCallersOwnFolderAndFileNoLinks) {
  TempDir dir;
  const auto folder = dir.path() / "home";
  const auto file = folder / "tarvonic.toml";
  fs::create_directory(folder);
  std::ofstream(file) << "port = 0\n";
  fs::create_directory_symlink(folder, dir.path() / "home-link");
  fs::create_symlink(file, folder / "link.toml");
  const uid_t me = ::geteuid();

  EXPECT_EQ(ownFolderProblem(folder.string(), me), std::nullopt);
  EXPECT_EQ(ownFileProblem(file.string(), me), std::nullopt);
  EXPECT_NE(ownFolderProblem(folder.string(), me + 1), std::nullopt);
  EXPECT_NE(ownFileProblem(file.string(), me + 1), std::nullopt);
  EXPECT_NE(ownFolderProblem((dir.path() / "home-link").string(), me), std::nullopt);
  EXPECT_NE(ownFileProblem((folder / "link.toml").string(), me), std::nullopt);
  EXPECT_NE(ownFolderProblem(file.string(), me), std::nullopt);
  EXPECT_NE(ownFileProblem(folder.string(), me), std::nullopt);
  EXPECT_NE(ownFileProblem((folder / "missing").string(), me), std::nullopt);
  EXPECT_NE(ownFolderProblem("", me), std::nullopt);
  EXPECT_NE(ownFileProblem(file.string() + std::string(1, '\0') + "x", me), std::nullopt);
}

TEST(ClientPathsTest, LogPathInsideTheHomeWithoutLinks) {
  TempDir dir;
  const auto home = dir.path() / "home";
  fs::create_directories(home / "logs");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", home / "linked");
  fs::create_symlink(dir.path() / "elsewhere" / "x.log", home / "file-link.log");
  const std::string h = home.string();
  const struct {
    std::string logPath;
    bool allowed;
  } cases[] = {
      {h + "/core.log", true},
      {h + "/logs/core.log", true},
      {h + "/new/folder/core.log", true},
      {h + "/./logs//core.log", true},
      {h + "/logs/../core.log", true},
      {h + "/../elsewhere/x.log", false},
      {h + "2/core.log", false},
      {dir.path().string() + "/core.log", false},
      {"/var/log/core.log", false},
      {h, false},
      {h + "/linked/x.log", false},
      {h + "/file-link.log", false},
      {"core.log", false},  // from the daemon's working folder, which is not the home
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!logPathProblem(c.logPath, h).has_value(), c.allowed) << c.logPath;
  }
  // A home given with a trailing separator is the same home.
  EXPECT_EQ(logPathProblem(h + "/core.log", h + "/"), std::nullopt);
}

}  // namespace
}  // namespace zyvra::daemon
