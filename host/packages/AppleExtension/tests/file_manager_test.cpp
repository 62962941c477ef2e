/*
 * Checks file operations that take URLs, and the standard folders derived from HOME and the XDG
 * variables. The first test uses a name with a space, so that the encoded URL and the real path
 * differ. The second changes the process environment and checks which folders follow it and which
 * fall back to a default under HOME.
 */
#include "AppleExtension/file_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_folder.hpp"

namespace zyvra::apple_extension {
namespace {

using testing_support::TempFolder;
namespace fm = file_manager;

TEST(FileManager, WorksOnTheDecodedPath) {
  TempFolder folder;
  const Url file = Url::fileURLPath((folder / "with space.txt").string());
  // Without an escaped space, URL and path would hold the same text and the checks below would not
  // show any decoding.
  ASSERT_NE(file.string().find("%20"), std::string::npos);
  EXPECT_FALSE(fm::fileExists(file));
  ASSERT_TRUE(fm::createFile(file, toBytes("data"), 0600));
  EXPECT_TRUE(std::filesystem::exists(folder / "with space.txt"));
  // Starts as the opposite of the expected answer, so the check fails if fileExists leaves it
  // untouched.
  bool isDirectory = true;
  EXPECT_TRUE(fm::fileExists(file, &isDirectory));
  EXPECT_FALSE(isDirectory);
  EXPECT_TRUE(fm::fileExists(Url::fileURLPath(folder.path().string()), &isDirectory));
  EXPECT_TRUE(isDirectory);
  EXPECT_EQ(fm::contents(file), toBytes("data"));
  // Compares the whole mode, so an extra bit for group or others fails as well.
  EXPECT_EQ(std::filesystem::status(folder / "with space.txt").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(fm::isReadableFile(file));
  EXPECT_TRUE(fm::isWritableFile(file));
  EXPECT_FALSE(fm::isExecutableFile(file));
  EXPECT_TRUE(fm::isDeletableFile(file));
  EXPECT_FALSE(fm::isDeletableFile(Url::fileURLPath((folder / "missing").string())));
  EXPECT_EQ(fm::contents(Url::fileURLPath((folder / "missing").string())), std::nullopt);
  ASSERT_TRUE(fm::createFile(file));  // replaced whole, now empty
  // An existing empty file gives empty bytes, unlike the nullopt for a missing one above.
  EXPECT_EQ(fm::contents(file), Bytes{});
}

TEST(FileManager, StandardFoldersFollowXdg) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ::unsetenv("XDG_CACHE_HOME");
  // This folder has no user-dirs.dirs at first, so the documents folder is the default under HOME
  // until the file is written below.
  TempFolder config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  EXPECT_EQ(fm::applicationSupportDirectory()->string(), "file:///xdg/data/");
  EXPECT_EQ(fm::cachesDirectory()->string(), "file:///home/someone/.cache/");
  EXPECT_EQ(fm::libraryDirectory()->string(), "file:///home/someone/.local/");
  EXPECT_EQ(fm::documentDirectory()->string(), "file:///home/someone/Documents/");
  std::ofstream(config / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                           << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                           << "XDG_DOCUMENTS_DIR=\"$HOME/My Papers\"\n";
  // The entry's $HOME is expanded and a closing slash added. The same call gave the default
  // before, so the file is looked at again each time.
  EXPECT_EQ(fm::documentDirectory()->urlPath(false), "/home/someone/My Papers/");
  ::setenv("XDG_DATA_HOME", "not/absolute", 1);
  // A relative XDG path is ignored, as the XDG specification asks, and the default under HOME is
  // used.
  EXPECT_EQ(fm::applicationSupportDirectory()->string(), "file:///home/someone/.local/share/");
}

}  // namespace
}  // namespace zyvra::apple_extension
