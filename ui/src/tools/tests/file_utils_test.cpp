#include "tools/file_utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace appcore::tools {
namespace {

namespace fs = std::filesystem;

TEST(FileUtils, MissingEmptyReplacedAndUnwritable) {
  const auto dir = fs::temp_directory_path() / ("appcore-files-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto file = dir / "a" / "b" / "deviceID.txt";
  EXPECT_EQ(FileUtils::readFile(file), "");
  FileUtils::writeFile("first\n", file);
  FileUtils::writeFile("second", file);  // replaced, not appended
  EXPECT_EQ(FileUtils::readFile(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // A plain file where a folder must go: the write raises and names the path.
  try {
    FileUtils::writeFile("x", file / "below.txt");
    ADD_FAILURE() << "no error";
  } catch (const FileError& error) {
    EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace appcore::tools
