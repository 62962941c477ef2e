/*
 * Checks log files on a real file system: when they rotate, which rotated files survive, the modes
 * they get, and which paths are refused. Most file tests go through log_line and then read the
 * folder back. Tests of standard output run in a forked child, where the stream can be captured or
 * broken without touching the test runner.
 */
#include "dravik-tracing/writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "dravik-tracing/tests/child_process.hpp"

namespace tarvonic::tracing {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// One event's file output, as the pipeline does it.
Result<void> log_line(const fs::path& path, std::string_view line, std::uint64_t max_file_size,
                      std::uint64_t max_files) {
  // A new writer for each line keeps nothing in memory between lines, so rotation has to be
  // decided from what is on disk.
  return make_log_file_writer(path, max_file_size, max_files).write(line);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits and drops the file type that st_mode also holds.
  return st.st_mode & 07777;
}

TEST(LogFile, FileOfExactlyTheLimitTakesOneMoreLine) {
  TempDir dir;
  auto log = dir.path() / "vpn.log";
  // The line feed replaces the last letter, so the line is exactly 100 bytes.
  std::string first(100, 'a');
  first.back() = '\n';
  ASSERT_TRUE(log_line(log, first, 100, 3));
  ASSERT_EQ(fs::file_size(log), 100u);

  // A file rotates once it is past the limit, not when it reaches it: 100 bytes against a limit of
  // 100 still take this line, and the resulting 107 make the next one rotate.
  ASSERT_TRUE(log_line(log, "second\n", 100, 3));
  EXPECT_EQ(read_file(log), first + "second\n");
  EXPECT_FALSE(fs::exists(dir.path() / "vpn.log.1"));

  ASSERT_TRUE(log_line(log, "third\n", 100, 3));
  EXPECT_EQ(read_file(dir.path() / "vpn.log.1"), first + "second\n");
  EXPECT_EQ(read_file(log), "third\n");
}

TEST(LogFile, KeepsMaxFilesRotatedFilesNewestFirstAndLeavesOthersAlone) {
  TempDir dir;
  auto log = dir.path() / "vpn.log";
  // Both names begin like rotated files but have no plain number at the end, so rotation must pass
  // them over.
  std::ofstream(dir.path() / "vpn.log.old") << "keep me\n";
  std::ofstream(dir.path() / "vpn.log.01") << "not a rotated file\n";

  // Each line is 10 bytes and the limit 40, so a file takes five lines, reaching 50 bytes, before
  // it rotates. After 300 lines the live file and three rotated ones hold the last 20, 280 to 299.
  constexpr int kLines = 300;
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(log_line(log, fmt::format("line {:04}\n", i), 40, 3)) << i;
  }

  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"vpn.log", "vpn.log.01", "vpn.log.1", "vpn.log.2",
                                      "vpn.log.3", "vpn.log.old"}));
  EXPECT_EQ(read_file(dir.path() / "vpn.log.old"), "keep me\n");

  // Oldest to newest, the kept files hold one unbroken run of lines ending with the last one.
  std::string kept;
  for (const char* name : {"vpn.log.3", "vpn.log.2", "vpn.log.1", "vpn.log"}) {
    std::string text = read_file(dir.path() / name);
    EXPECT_FALSE(text.empty()) << name;
    kept += text;
  }
  auto lines = testing::split_lines(kept);
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // With 20 lines kept, the first must be number 300 - 20 + 0 = 280.
    EXPECT_EQ(lines[i], fmt::format("line {:04}", kLines - lines.size() + i));
  }
}

TEST(LogFile, ShiftsOnlyTheRunFromOneAndDropsTheRest) {
  TempDir dir;
  auto log = dir.path() / "a.log";
  // Each file holds its own old name, so the checks below can tell where it went. The gap after 2
  // ends the run that is shifted.
  for (const char* name : {"a.log.1", "a.log.2", "a.log.5"})
    std::ofstream(dir.path() / name) << name;
  // 20 bytes against a limit of 10, so the next line has to rotate.
  std::ofstream(log) << std::string(20, 'x');

  ASSERT_TRUE(log_line(log, "new\n", 10, 3));
  // 1 and 2 moved up to 2 and 3, the live file became 1, and 5 was past max_files.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"a.log", "a.log.1", "a.log.2", "a.log.3"}));
  EXPECT_EQ(read_file(dir.path() / "a.log.1"), std::string(20, 'x'));
  EXPECT_EQ(read_file(dir.path() / "a.log.2"), "a.log.1");
  EXPECT_EQ(read_file(dir.path() / "a.log.3"), "a.log.2");
  EXPECT_EQ(read_file(log), "new\n");
}

TEST(LogFile, NoRotatedFilesRemainWithMaxFilesZero) {
  TempDir dir;
  auto log = dir.path() / "a.log";
  // Each line is 11 bytes and the limit 5, so from the second on every write rotates. With no
  // rotated files allowed the old content is dropped and just the last line is left.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(log_line(log, "0123456789\n", 5, 0));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.log"});
  EXPECT_EQ(read_file(log), "0123456789\n");
}

TEST(LogFile, RemovedFileIsRecreatedByTheNextLine) {
  TempDir dir;
  auto log = dir.path() / "a.log";
  ASSERT_TRUE(log_line(log, "one\n", 100, 3));
  fs::remove(log);
  ASSERT_TRUE(log_line(log, "two\n", 100, 3));
  EXPECT_EQ(read_file(log), "two\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.log"});
}

TEST(LogFile, MissingFoldersAndFileAreMadeWithoutWriteAccessForOthers) {
  TempDir dir;
  auto log = dir.path() / "a" / "b" / "vpn.log";
  // With no mask at all, the modes we ask for are the modes we get.
  mode_t old_mask = ::umask(0);
  // The result is checked only after the mask is back, because a failing ASSERT returns at once
  // and would leave the whole process with no mask.
  auto written = log_line(log, "hello\n", 100, 3);
  ::umask(old_mask);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(log), "hello\n");
  EXPECT_EQ(mode_of(dir.path() / "a"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0755u);
  EXPECT_EQ(mode_of(log), 0644u);

  // A file made by rotation gets the same mode.
  old_mask = ::umask(0);
  // The file is still 6 bytes long, so this line goes into it and takes it past the limit; the
  // line after it then starts the new file whose mode is checked.
  ASSERT_TRUE(log_line(log, std::string(200, 'x') + "\n", 100, 3));
  ASSERT_TRUE(log_line(log, "after\n", 100, 3));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(log), 0644u);
  EXPECT_EQ(read_file(log), "after\n");
}

TEST(LogFile, PathThatNamesNoFileGivesAClosedWriter) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  // An empty path, a folder, a folder with a trailing slash and the root.
  for (const fs::path& path :
       {fs::path(), dir.path() / "folder", dir.path() / "folder" / "", fs::path("/")}) {
    auto writer = make_log_file_writer(path, 100, 3);
    EXPECT_FALSE(writer.is_open()) << path;
    EXPECT_FALSE(writer.write("x\n")) << path;
  }
  // The refused paths must leave nothing behind, neither beside the folder nor in it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
}

TEST(LogFile, FifoIsNotOpenedAsALogFile) {
  TempDir dir;
  auto fifo = dir.path() / "pipe.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing would wait for a reader; this must come back at once.
  auto writer = make_log_file_writer(fifo, 100, 3);
  EXPECT_FALSE(writer.is_open());
}

TEST(LogFile, RelativePathIsTakenFromTheWorkingDirectory) {
  TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path());
  auto written = log_line("logs/vpn.log", "rel\n", 100, 3);
  // Put back before the ASSERT, which could otherwise return with the process still inside a
  // folder about to be removed.
  fs::current_path(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(dir.path() / "logs" / "vpn.log"), "rel\n");
}

TEST(TeeWriter, SameBytesToStandardOutputAndTheFile) {
  TempDir dir;
  auto log = dir.path() / "logs" / "vpn.log";
  // Capturing by reference works because the fork copies the parent's memory. The child leaves
  // through _exit without running the parent's destructors, so the folder is still there to be
  // read afterwards.
  auto child = testing::run_in_child([&] {
    auto tee = make_tee_writer(log, 1048576, 3);
    tee->write("first line\n");
    tee->write("second line\n");
    return 0;
  });
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, "first line\nsecond line\n");
  EXPECT_EQ(read_file(log), "first line\nsecond line\n");
}

TEST(TeeWriter, UnwritableFileStillLeavesTheLineOnStandardOutput) {
  TempDir dir;
  auto child = testing::run_in_child([&] {
    // The path is the folder itself, so no file can be opened and standard output is all that
    // remains.
    make_tee_writer(dir.path(), 100, 3)->write("only here\n");
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, "only here\n");
}

TEST(StdoutWriter, ReaderThatWentAwayDoesNotEndTheProcess) {
  auto child = testing::run_in_child([] {
    int fds[2];
    // With the read end closed, a write to the pipe raises SIGPIPE, whose default action ends the
    // process. The default is set explicitly, in case the child inherited a setting that ignores
    // it.
    if (::pipe(fds) != 0) return 10;
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    make_stdout_writer()->write("nobody reads this\n");
    make_stdout_writer()->write("nor this\n");
    // No SIGPIPE was left pending either.
    sigset_t pending;
    // A signal that was merely blocked during the write would still be pending here and could end
    // the process once unblocked.
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1 ? 11 : 0;
  });
  EXPECT_EQ(child.signal, 0);
  EXPECT_EQ(child.exit_code, 0);
}

}  // namespace
}  // namespace tarvonic::tracing
