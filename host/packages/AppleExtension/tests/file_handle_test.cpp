/*
 * Checks writing, reading, seeking and closing on a temporary file, and the read that does not
 * wait on a pipe. Each file test works through one handle whose offset and contents carry over, so
 * the expected values depend on the steps before them. Text is compared byte by byte, since the
 * encoding decides what ends up in the file.
 */
#include "AppleExtension/file_handle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_folder.hpp"

namespace zyvra::apple_extension {
namespace {

using testing_support::readText;
using testing_support::TempFolder;

class FileHandleTest : public ::testing::Test {
 protected:
  TempFolder folder;
  std::filesystem::path file = folder / "lines.txt";
  void SetUp() override { std::ofstream(file) << ""; }
};

TEST_F(FileHandleTest, LinesAreWrittenAfterTheirDelimiter) {
  auto handle = FileHandle::forUpdating(file);
  handle.write("a", "\n");
  handle.write("b", "\n");
  // Even the first line starts with its delimiter, and the file does not end with one.
  EXPECT_EQ(readText(file), "\na\nb");
  handle.write("caf\u00e9", "|", TextEncoding::ascii);  // no ASCII form: only the delimiter
  handle.write("x", "\u00e9", TextEncoding::ascii);     // no ASCII delimiter: only the line
  // In Latin-1 this letter is the single byte E9, where UTF-8 would write two bytes.
  handle.write("\u00e9", std::nullopt, TextEncoding::isoLatin1);
  EXPECT_EQ(readText(file), "\na\nb|x\xe9");

  // Offset 1 is the "a" after the first newline, so one byte changes and the length stays the
  // same.
  handle.seekToOffset(1);
  handle.write("Z", std::nullopt, TextEncoding::utf8, /*append=*/false);  // overwrites in place
  EXPECT_EQ(readText(file), "\nZ\nb|x\xe9");
}

TEST_F(FileHandleTest, ReadsSeeksAndTruncates) {
  // The unnamed stream closes at the end of this statement, so the digits are in the file before
  // the handle opens it.
  std::ofstream(file) << "0123456789";
  auto handle = FileHandle::forUpdating(file);
  EXPECT_EQ(handle.readData(4), toBytes("0123"));
  EXPECT_EQ(handle.offsetInFile(), 4u);
  EXPECT_EQ(handle.readDataToEnd(), toBytes("456789"));
  EXPECT_EQ(handle.readDataToEnd(), std::nullopt);  // at the end: absent, not empty
  EXPECT_EQ(handle.readData(3), std::nullopt);
  EXPECT_EQ(handle.seekToFileEnd(), 10u);
  // Truncating also moves the offset from 10 to the new end at 3, so the "!" below follows "012"
  // without a gap.
  handle.truncateFile(3);
  EXPECT_EQ(handle.offsetInFile(), 3u);
  handle.writeData(toBytes("!"));
  handle.sync();
  EXPECT_EQ(readText(file), "012!");
  handle.closeFileHandle();
  // A closed handle throws instead of using a descriptor number that the system may have given to
  // another file.
  EXPECT_THROW(handle.closeFileHandle(), std::system_error);
  EXPECT_THROW(handle.readDataToEnd(), std::system_error);
  EXPECT_THROW(FileHandle::forReading(folder / "missing"), std::system_error);
}

TEST(FileHandleAvailable, ReadsWhatIsThereWithoutWaiting) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  FileHandle reader(ends[0]), writer(ends[1]);
  EXPECT_EQ(reader.availableString(), "");  // nothing yet, and no wait
  writer.writeData(std::string_view("h\u00e9llo"));
  EXPECT_EQ(reader.availableString(), "h\u00e9llo");
  writer.writeData(Bytes{0xC3, 0x28});
  EXPECT_EQ(reader.availableString(), "<Non-utf8 data of size2>");
  writer.closeFileHandle();
  // A closed writer reads as empty text too, so the result does not tell end of file from a pipe
  // that is empty for now.
  EXPECT_EQ(reader.availableString(), "");
}

}  // namespace
}  // namespace zyvra::apple_extension
