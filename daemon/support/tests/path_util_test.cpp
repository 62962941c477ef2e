/*
 * Checks PathUtil on real files: the modes it sets, folders made again, and its refusal of links,
 * foreign folders and unfit names. The folder paths are shared by the whole process, so the
 * fixture points them into its own temporary folder before each test and restores the built-in
 * ones afterwards.
 */
#include "path_util.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_folder.hpp"

namespace zyvra::daemon {
namespace {

namespace fs = std::filesystem;
using apple_extension::testing_support::readText;
using apple_extension::testing_support::TempFolder;

// Reports a link's own mode, not its target's, and 0 when the path is missing, as st starts
// zeroed.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class PathUtilTest : public ::testing::Test {
 protected:
  // Neither folder exists yet, and "run" is missing too, so the first request must also make a
  // parent.
  void SetUp() override { PathUtil::setFolders(folder / "run" / "helper", folder / "state"); }
  void TearDown() override {
    PathUtil::setFolders(std::string(PathUtil::kWorkingFolder),
                         std::string(PathUtil::kStateFolder));
  }
  TempFolder folder;
};

TEST_F(PathUtilTest, PathsMakeTheirFoldersWithTheirModes) {
  ::umask(022);
  // Asking for the path makes the folder but not pf.conf itself, so the mode check has to come
  // after this call.
  EXPECT_EQ(PathUtil::pfConfPath(), (folder / "run" / "helper" / "pf.conf").string());
  EXPECT_EQ(modeOf(folder / "run" / "helper"), 0711u);
  EXPECT_EQ(PathUtil::backupDNSPath(), (folder / "state" / "backupDNS.bak").string());
  EXPECT_EQ(modeOf(folder / "state"), 0700u);

  auto file = PathUtil::openBackupDNS(O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(file);
  ASSERT_EQ(::write(file.get(), "8.8.8.8\n", 8), 8);
  file.close();
  EXPECT_EQ(modeOf(folder / "state" / "backupDNS.bak"), 0600u);
  EXPECT_EQ(readText(folder / "state" / "backupDNS.bak"), "8.8.8.8\n");
}

TEST_F(PathUtilTest, ADeletedFolderIsMadeAgain) {
  PathUtil::helperTmpPath();
  fs::remove_all(folder / "run");
  EXPECT_FALSE(fs::exists(folder / "run" / "helper"));
  // Works because ensureFolder looks at the disk on each call and remembers nothing from the
  // first.
  PathUtil::helperTmpPath();
  EXPECT_TRUE(fs::is_directory(folder / "run" / "helper"));
  EXPECT_TRUE(PathUtil::openPfConf(O_WRONLY | O_CREAT));
}

TEST_F(PathUtilTest, ALinkInPlaceOfTheFolderIsNotUsed) {
  fs::create_directories(folder / "run");
  fs::create_directory(folder / "elsewhere");
  fs::create_directory_symlink(folder / "elsewhere", folder / "run" / "helper");
  // Still returns the path, but must leave the link as it is; the refusal shows in the descriptor
  // calls below.
  PathUtil::helperTmpPath();
  EXPECT_FALSE(PathUtil::openWorkingFolder());
  EXPECT_FALSE(PathUtil::openPfConf(O_WRONLY | O_CREAT));
  // An empty target proves that O_CREAT made no file through the link.
  EXPECT_TRUE(fs::is_empty(folder / "elsewhere"));
  EXPECT_TRUE(fs::is_symlink(folder / "run" / "helper"));
}

TEST_F(PathUtilTest, AFolderOfAnotherUserIsNotUsed) {
  fs::path foreign;
  // Root owns what it creates, so it has to give the folder away; another user can simply take one
  // of root's.
  if (::geteuid() == 0) {
    foreign = folder / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ::chmod(foreign.c_str(), 0777);
  } else {
    foreign = "/usr";  // root's, and not ours to change
  }
  const mode_t before = modeOf(foreign);
  PathUtil::setFolders(foreign, foreign);
  EXPECT_FALSE(PathUtil::openWorkingFolder());
  EXPECT_FALSE(PathUtil::openStateFolder());
  EXPECT_FALSE(PathUtil::openBackupDNS(O_WRONLY | O_CREAT));
  // The owner is checked before the mode is set, so a refused folder keeps its mode, such as the
  // 0777 given above.
  EXPECT_EQ(modeOf(foreign), before);
}

TEST_F(PathUtilTest, FilesAreOpenedWithoutFollowingLinks) {
  // Also makes run/helper, which must exist before the link can be put in it.
  auto working = PathUtil::openWorkingFolder();
  ASSERT_TRUE(working);
  const fs::path victim = folder / "victim";
  { std::ofstream(victim) << "untouched"; }
  fs::create_symlink(victim, folder / "run" / "helper" / "pf.conf");
  // If the link were followed, O_TRUNC would empty the victim.
  EXPECT_FALSE(PathUtil::openPfConf(O_WRONLY | O_TRUNC));
  EXPECT_EQ(readText(victim), "untouched");
  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(PathUtil::openFile(*working, name, O_RDONLY)) << name;
  }
}

}  // namespace
}  // namespace zyvra::daemon
