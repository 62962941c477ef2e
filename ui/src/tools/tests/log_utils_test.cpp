/*
 * Exercises LogUtils on real files: the time format, the length count, the creation and mode of
 * the file, and the moment and order of rolling. The fixture gives each test a folder of its own
 * and removes it afterwards. Tests that compare whole lines replace the clock, so that the prefix
 * has a known text and length.
 */
#include "tools/log_utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tools/file_utils.hpp"

namespace appcore::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class LogUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and tests apart.
    dir_ = fs::temp_directory_path() /
           ("appcore-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST(LogUtilsFormat, UtcTimeWithMicrosecondsOnlyWhenNotZero) {
  const auto base = sys_days{2024y / 5 / 6} + 7h + 8min + 9s;
  EXPECT_EQ(LogUtils::formatTime(base + 123456us), "2024-05-06T07:08:09.123456Z");
  EXPECT_EQ(LogUtils::formatTime(base + 123ms), "2024-05-06T07:08:09.123Z");
  EXPECT_EQ(LogUtils::formatTime(base), "2024-05-06T07:08:09.000Z");
  EXPECT_EQ(LogUtils::formatTime(base + 1us), "2024-05-06T07:08:09.000001Z");
}

TEST(LogUtilsFormat, Utf16Length) {
  EXPECT_EQ(LogUtils::utf16Length("abc"), 3u);
  // The text has 3 + 2 + 3 = 8 bytes but three characters of one unit each.
  EXPECT_EQ(LogUtils::utf16Length("【é】"), 3u);
  EXPECT_EQ(LogUtils::utf16Length("🚀"), 2u);
}

TEST_F(LogUtilsTest, AMissingFolderIsCreatedAndLinesAreOwnerOnly) {
  LogUtils log;
  log.init(dir_ / "deep" / "OperationLog", "operation", 1000);
  log.setClock([] { return sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 6ms; });
  log.log("---hello");
  log.log("second", Level::warning);
  const auto file = dir_ / "deep/OperationLog/operation.log";
  EXPECT_EQ(FileUtils::readFile(file),
            "2024-01-02T03:04:05.006Z\t【info】---hello\n"
            "2024-01-02T03:04:05.006Z\t【warning】second\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log.readLogsAsLines().size(), 2u);
  // The second init throws before it changes a member, so the clear() below still acts on the
  // first folder.
  EXPECT_THROW(log.init(dir_, "again", 1), std::logic_error);
  log.clear();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(log.readLogsAsLines().empty());
}

TEST_F(LogUtilsTest, ALineThatWouldPassTheLimitStartsANewFile) {
  LogUtils log;
  log.init(dir_, "operation", 100);
  log.setClock([] { return sys_days{2024y / 1 / 1}; });
  // The prefix of a line: 35 bytes, 31 UTF-16 units (【 and 】 are 3 bytes, one unit each).
  const std::string prefix = "2024-01-01T00:00:00.000Z\t【info】";
  log.log(std::string(40, 'a'));  // 76 bytes
  log.log("b");                   // 76 + 33 units > 100: rolls first
  EXPECT_EQ(FileUtils::readFile(dir_ / "operation.1.log"), prefix + std::string(40, 'a') + "\n");
  EXPECT_EQ(FileUtils::readFile(dir_ / "operation.log"), prefix + "b\n");
  // Bytes of the file plus units of the line: 37 + 40 fits, though the line has 60 bytes.
  log.log("世世世世世世世世");
  EXPECT_FALSE(fs::exists(dir_ / "operation.2.log"));
  // The line before brought the file from 37 to 97 bytes. This roll moves the "a" file from 1 to 2
  // and the 97 bytes into 1, so the existence of 2 shows that it happened.
  log.log("");  // 97 + 32 > 100
  EXPECT_TRUE(fs::exists(dir_ / "operation.2.log"));
  EXPECT_EQ(FileUtils::readFile(dir_ / "operation.log"), prefix + "\n");
}

TEST_F(LogUtilsTest, NeverMoreThanNinetyNineFiles) {
  fs::create_directories(dir_);
  // Each backup holds its own number, so its content later tells which slot it came from. With the
  // current file this makes the full 99.
  for (int n = 1; n <= 98; ++n)
    FileUtils::writeFile(std::to_string(n), dir_ / ("operation." + std::to_string(n) + ".log"));
  // 200 bytes are already past the limit of 100, so the next line must roll, however short it is.
  FileUtils::writeFile(std::string(200, 'c'), dir_ / "operation.log");
  LogUtils log;
  log.init(dir_, "operation", 100);
  log.log("new");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file() ? 1 : 0;
  // One file is deleted and one created, so the count stays: 98 goes, the others move up by one,
  // and "new" starts a fresh current file.
  EXPECT_EQ(files, 99u);
  EXPECT_EQ(FileUtils::readFile(dir_ / "operation.1.log"), std::string(200, 'c'));
  EXPECT_EQ(FileUtils::readFile(dir_ / "operation.2.log"), "1");
  EXPECT_EQ(FileUtils::readFile(dir_ / "operation.98.log"), "97");  // the old 98 is gone
  EXPECT_FALSE(fs::exists(dir_ / "operation.99.log"));
}

}  // namespace
}  // namespace appcore::tools
