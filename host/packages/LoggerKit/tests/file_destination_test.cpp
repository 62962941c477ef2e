/*
 * Tests the file destination against real files in a temporary folder: rotation by size, the
 * mirrored handle, links, file modes, deletion and default paths. Most tests call validateSaveFile
 * directly, which skips formatting and queues, and then compare file names and contents.
 * Diagnostic lines are collected by a sink so that a test can also check that a failure was
 * reported.
 */
#include "LoggerKit/file_destination.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "logger_kit_test_support.hpp"
#include "temp_folder.hpp"

namespace zyvra::logger_kit {
namespace {

namespace fs = std::filesystem;
using apple_extension::FileHandle;
using apple_extension::testing_support::readText;
using apple_extension::testing_support::TempFolder;

void writeText(const fs::path& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is in the file when the
  // call returns.
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Collects diagnostics for each test and builds destinations inside a temporary folder. The mutex
// guards the collected lines, since some are printed from the mirror's access queue. The sink
// holds a pointer to this fixture and must not be called after it is gone.
class FileDestinationTest : public testing_support::CleanLogging {
 protected:
  void SetUp() override {
    CleanLogging::SetUp();
    logging::setDiagnosticsSink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      complaints.emplace_back(line);
    });
  }

  std::unique_ptr<FileDestination> make(int amount, std::int64_t maxSize,
                                        const std::string& name = "vpnLog.log") {
    auto destination = std::make_unique<FileDestination>(folder / name, "test");
    destination->logFileAmount = amount;
    destination->logFileMaxSize = maxSize;
    return destination;
  }

  bool complained(std::string_view start) {
    std::lock_guard lock(mutex);
    // Matches anywhere in a line, so a prefix before the text does not matter.
    return std::any_of(complaints.begin(), complaints.end(),
                       [&](const std::string& c) { return c.find(start) != std::string::npos; });
  }

  TempFolder folder;
  std::mutex mutex;
  std::vector<std::string> complaints;
};

TEST_F(FileDestinationTest, RotationKeepsExactlyTheConfiguredNumberOfFiles) {
  struct Case {
    int amount;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {1, {"vpnLog.log"}},
      {2, {"vpnLog.1.log", "vpnLog.log"}},
      {3, {"vpnLog.1.log", "vpnLog.2.log", "vpnLog.log"}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so files rotated by the case before can't be counted.
    fs::remove_all(folder.path() / "run");
    fs::create_directory(folder.path() / "run");
    auto destination = std::make_unique<FileDestination>(folder / "run" / "vpnLog.log", "t");
    destination->logFileAmount = c.amount;
    // Each line takes 6 bytes with its newline, so every call after the first finds the file past
    // 4 bytes and rotates it when more than one file is allowed.
    destination->logFileMaxSize = 4;
    for (int i = 0; i < 10; ++i)
      EXPECT_TRUE(destination->validateSaveFile("line" + std::to_string(i)));
    EXPECT_EQ(names(folder / "run"), c.files) << c.amount;
    if (c.amount == 1) {
      // One file is never rotated: ten lines of 6 bytes make 60.
      EXPECT_EQ(fs::file_size(folder / "run" / "vpnLog.log"), 60u);
    } else {
      // Each line is past the limit, so the newest file holds one line and the older ones
      // the lines before it, newest first.
      EXPECT_EQ(readText(folder / "run" / "vpnLog.log"), "line9\n");
      EXPECT_EQ(readText(folder / "run" / "vpnLog.1.log"), "line8\n");
    }
    if (c.amount == 3) {
      EXPECT_EQ(readText(folder / "run" / "vpnLog.2.log"), "line7\n");
    }
  }
}

TEST_F(FileDestinationTest, AFileOfExactlyTheMaximumIsNotRotated) {
  auto destination = make(2, 10);
  destination->validateSaveFile("123456789");  // 10 bytes with its newline
  destination->validateSaveFile("abc");
  EXPECT_EQ(names(folder.path()), std::vector<std::string>{"vpnLog.log"});
  // The size is checked before the line is added: the file held 10 bytes when abc came, which is
  // not above 10, and holds 14 now, so def starts a new file.
  destination->validateSaveFile("def");
  EXPECT_EQ(readText(folder / "vpnLog.1.log"), "123456789\nabc\n");
  EXPECT_EQ(readText(folder / "vpnLog.log"), "def\n");
}

TEST_F(FileDestinationTest, ANegativeMaximumAlwaysRotates) {
  auto destination = make(2, -1);
  // An empty file shows the difference, since 0 bytes would not be past a maximum of 0 or more.
  writeText(folder / "vpnLog.log", "");
  destination->validateSaveFile("a");
  EXPECT_EQ(names(folder.path()), (std::vector<std::string>{"vpnLog.1.log", "vpnLog.log"}));
  EXPECT_EQ(readText(folder / "vpnLog.1.log"), "");
  EXPECT_EQ(readText(folder / "vpnLog.log"), "a\n");
}

TEST_F(FileDestinationTest, AFailedRotationStillWritesTheLine) {
  auto destination = make(3, 1);
  writeText(folder / "vpnLog.log", "old\n");
  // With three files the rotation starts by unlinking .2, which fails for a directory. It stops
  // there, before the current log is renamed, so the new line joins the old one.
  fs::create_directories(folder.path() / "vpnLog.2.log" / "inside");
  EXPECT_TRUE(destination->validateSaveFile("new"));
  EXPECT_TRUE(complained("rotateFile error: "));
  EXPECT_EQ(readText(folder / "vpnLog.log"), "old\nnew\n");
}

TEST_F(FileDestinationTest, ANewLogIsReadableUnderAStrictUmask) {
  const mode_t previous = ::umask(077);
  auto destination = make(2, 1000);
  const bool written = destination->validateSaveFile("line");
  ::umask(previous);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "vpnLog.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileDestinationTest, AMissingFolderIsMadeWithItsParents) {
  auto destination = std::make_unique<FileDestination>(folder / "a" / "b" / "x.log", "t");
  // More than one file makes the size check meet the missing folder first; it must pass over that
  // and leave the folder for write to create.
  destination->logFileAmount = 2;
  EXPECT_TRUE(destination->validateSaveFile("first"));
  EXPECT_EQ(readText(folder / "a" / "b" / "x.log"), "first\n");
}

TEST_F(FileDestinationTest, TheExtraHandleMirrorsWrittenLinesAndIsEmptiedPastTheMaximum) {
  const fs::path mirrorPath = folder / "mirror.txt";
  const int fd = ::open(mirrorPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto mirror = std::make_shared<FileHandle>(fd);
  auto destination = make(1, 8);
  destination->addtionFileHandle = mirror;
  destination->validateSaveFile("abcd");  // mirror 5 bytes
  destination->validateSaveFile("efgh");  // 5 <= 8: kept, now 10
  EXPECT_EQ(readText(mirrorPath), "abcd\nefgh\n");
  destination->validateSaveFile("ijkl");  // 10 > 8: emptied first
  EXPECT_EQ(readText(mirrorPath), "ijkl\n");
  // One file only: the log file itself keeps growing.
  EXPECT_EQ(readText(folder / "vpnLog.log"), "abcd\nefgh\nijkl\n");

  // A line the log file refuses is not mirrored.
  fs::remove(folder / "vpnLog.log");
  fs::create_directory(folder / "vpnLog.log");
  EXPECT_FALSE(destination->validateSaveFile("lost"));
  EXPECT_EQ(readText(mirrorPath), "ijkl\n");
  EXPECT_TRUE(complained("could not write to file "));
}

TEST_F(FileDestinationTest, LinksAreNeverFollowed) {
  const fs::path victim = folder / "victim.txt";
  writeText(victim, "untouched\n");

  // A link at the log file's own name.
  fs::create_symlink(victim, folder / "vpnLog.log");
  // With one file nothing is rotated, so the open itself meets the link and refuses it.
  EXPECT_FALSE(make(1, 100)->validateSaveFile("line"));
  EXPECT_TRUE(complained("could not write to file "));
  EXPECT_EQ(readText(victim), "untouched\n");
  // Past the limit, rotation moves the link itself and a new file starts.
  auto destination = make(3, 1);
  // The size check measures the link and not its target: a link's size is the length of the path
  // it holds, here more than 1 byte.
  EXPECT_TRUE(destination->validateSaveFile("line"));
  EXPECT_TRUE(fs::is_symlink(folder / "vpnLog.1.log"));
  EXPECT_EQ(readText(folder / "vpnLog.log"), "line\n");
  EXPECT_EQ(readText(victim), "untouched\n");
  fs::remove(folder / "vpnLog.1.log");
  fs::remove(folder / "vpnLog.log");

  // Links at rotated names are moved or removed themselves.
  writeText(folder / "vpnLog.log", "current\n");
  fs::create_symlink(victim, folder / "vpnLog.1.log");
  fs::create_symlink(victim, folder / "vpnLog.2.log");
  // The link at .2 is unlinked, the link at .1 is renamed to .2, and the current log becomes .1;
  // the target is not opened at any step.
  EXPECT_TRUE(destination->validateSaveFile("next"));
  EXPECT_EQ(readText(victim), "untouched\n");
  EXPECT_TRUE(fs::is_symlink(folder / "vpnLog.2.log"));
  EXPECT_EQ(readText(folder / "vpnLog.1.log"), "current\n");
  EXPECT_EQ(readText(folder / "vpnLog.log"), "next\n");

  // A second name of another file.
  fs::remove(folder / "vpnLog.log");
  fs::create_hard_link(victim, folder / "vpnLog.log");
  // A hard link is a regular file and opens normally; it is refused for its link count of two.
  EXPECT_FALSE(make(1, 100)->validateSaveFile("line"));
  EXPECT_EQ(readText(victim), "untouched\n");
}

TEST_F(FileDestinationTest, ALinkAtTheFolderIsNotFollowed) {
  fs::create_directory(folder / "real");
  fs::create_directory_symlink(folder / "real", folder / "linked");
  auto destination = std::make_unique<FileDestination>(folder / "linked" / "vpnLog.log", "t");
  destination->logFileAmount = 2;
  // Opening the folder fails on the link, and the error is not ENOENT, so neither the write nor
  // the deletion treats the folder as merely missing.
  EXPECT_FALSE(destination->validateSaveFile("line"));
  EXPECT_TRUE(fs::is_empty(folder / "real"));
  EXPECT_TRUE(complained("could not write to file "));
  EXPECT_FALSE(destination->deleteLogFile());
}

TEST_F(FileDestinationTest, DeletingTheLogFile) {
  auto destination = make(1, 100);
  // Nothing has been written yet, and a file that is already absent counts as deleted.
  EXPECT_TRUE(destination->deleteLogFile());
  destination->validateSaveFile("x");
  EXPECT_TRUE(destination->deleteLogFile());
  EXPECT_FALSE(fs::exists(folder / "vpnLog.log"));
}

TEST_F(FileDestinationTest, SendWritesTheFormattedLine) {
  auto destination = make(1, 100);
  destination->format = "$L $M";
  const logging::Entry entry{logging::Level::error, "boom", "main", "f.cpp", "g()", 1,
                             std::nullopt};
  // send is called directly, so no queue or minimum level takes part. The returned line has no
  // newline; the file's copy does.
  EXPECT_EQ(destination->send(entry), "ERROR boom");
  EXPECT_EQ(readText(folder / "vpnLog.log"), "ERROR boom\n");
}

TEST(RotatedNames, PutTheIndexBeforeTheExtension) {
  EXPECT_EQ(FileDestination::rotatedPath("/l/operation_native.log", 2),
            "/l/operation_native.2.log");
  EXPECT_EQ(FileDestination::rotatedPath("/l/a.b.log", 1), "/l/a.b.1.log");
  EXPECT_EQ(FileDestination::rotatedPath("/l/plain", 1), "/l/plain.1.");
}

TEST(DefaultFile, LivesInTheCachesFolder) {
  TempFolder caches;
  const char* old = std::getenv("XDG_CACHE_HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", caches.path().c_str(), 1);
  // The default path is worked out in the constructor, so the variable has to be set before this
  // line.
  FileDestination destination(std::nullopt, "label");
  // Restored before the assertions, so a failure does not leave the changed folder to later tests.
  if (saved) {
    ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
  ASSERT_TRUE(destination.logFileURL);
  EXPECT_EQ(destination.logFileURL->filename(), FileDestination::kDefaultLogFileName);
  // Both sides get a trailing slash before normalising, so that it can't make equal folders
  // differ. The caches folder itself is expected, which holds when the main bundle names no
  // executable.
  EXPECT_EQ(fs::path(destination.logFileURL->parent_path().string() + "/").lexically_normal(),
            fs::path(caches.path().string() + "/").lexically_normal());
}

}  // namespace
}  // namespace zyvra::logger_kit
