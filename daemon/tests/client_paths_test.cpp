/*
 * Checks which paths named by a client are accepted, using real files in a TempDir. openOwnFolder
 * and readOwnFile take a folder or a regular file only if it belongs to the given user and is not
 * itself a link, and readOwnFile also enforces a size limit. logPathProblem returns nothing for a
 * log path inside the home and a problem for one outside it or passing through a link.
 */
#include "client_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
  // Opening a FIFO for reading normally blocks until a writer comes, so its row also shows that
  // the read returns at all.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  const uid_t me = ::geteuid();
  constexpr std::size_t kLimit = 64;

  EXPECT_TRUE(openOwnFolder(folder.string(), me));
  EXPECT_EQ(readOwnFile(file.string(), me, kLimit), "port = 0\n");
  // Asking as me + 1 makes the folder foreign without a chown. In the last row a C string would
  // end at the NUL and name the valid folder, so the path must be refused and not cut short.
  const struct {
    std::string path;
    uid_t uid;
  } folders[] = {
      {folder.string(), me + 1},
      {(dir.path() / "home-link").string(), me},
      {file.string(), me},
      {"", me},
      {folder.string() + std::string(1, '\0') + "x", me},
  };
  for (const auto& c : folders) EXPECT_FALSE(openOwnFolder(c.path, c.uid)) << c.path;
  const struct {
    std::string path;
    uid_t uid;
  } files[] = {
      {file.string(), me + 1},
      {(folder / "link.toml").string(), me},
      {folder.string(), me},
      {(folder / "missing").string(), me},
      {(folder / "fifo").string(), me},
      {file.string() + std::string(1, '\0') + "x", me},
  };
  for (const auto& c : files) EXPECT_FALSE(readOwnFile(c.path, c.uid, kLimit)) << c.path;
}

TEST(ClientPathsTest, AFileIsReadWholeUpToItsLimit) {
  TempDir dir;
  const auto file = dir.path() / "big.toml";
  std::ofstream(file) << std::string(100, 'x');
  EXPECT_EQ(readOwnFile(file.string(), ::geteuid(), 100), std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass with a limit of 100 and are refused with 99.
  const auto refused = readOwnFile(file.string(), ::geteuid(), 99);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("larger than 99 bytes"), std::string::npos) << refused.error();
}

TEST(ClientPathsTest, LogPathInsideTheHomeWithoutLinks) {
  TempDir dir;
  const auto home = dir.path() / "home";
  fs::create_directories(home / "logs");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", home / "linked");
  fs::create_symlink(dir.path() / "elsewhere" / "x.log", home / "file-link.log");
  const std::string h = home.string();
  // Folders that do not exist yet are allowed, and ".." counts by where it leads: logs/.. is the
  // home again, while /../elsewhere leaves it. The "2/core.log" row shares the home's text as a
  // prefix but lies in a sibling folder, so comparing plain prefixes would wrongly accept it.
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
