/*
 * Tests the console capture by its effects: what reaches the log, what reaches the earlier
 * standard error and what the delegate answers. A started capture stays on for the life of its
 * process, so the tests that start one do it in a child and judge it by exit code and by the files
 * left behind. In the child, stderrToFile must run before start, because start copies the standard
 * error it finds for the logging package's complaints.
 */
#include "console_log_redirect.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "child_process.hpp"
#include "script_runner.hpp"
#include "temp_folder.hpp"

namespace zyvra::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apple_extension::testing_support::readText;
using apple_extension::testing_support::runInChild;
using apple_extension::testing_support::TempFolder;
using logger_kit::LoggerKit;

// Exit codes of the children name the check that failed.
enum Failure {
  // Numbering from 10 keeps the codes apart from the 0 of success; a child that ends with 13, for
  // example, reports kNotCaptured.
  kDelegateTooEarly = 10,
  kNoOriginalStderr,
  kToolAnswer,
  kNotCaptured,
  kNoComplaint,
  kWriteFailed,
};

// Polls because captured text reaches the file some time after it was printed. The parts may
// appear in any order, but one read must hold them all; after 10 seconds the answer is false.
bool waitForText(const fs::path& file, const std::vector<std::string>& parts) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = readText(file);
    bool all = true;
    for (const auto& part : parts) all = all && text.find(part) != std::string::npos;
    if (all) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Points standard error at a file, so that what reaches "the daemon's own" standard error can
// be read afterwards.
bool stderrToFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // dup2 does not carry close-on-exec over to the new descriptor, so tools started later still
  // inherit this standard error.
  return fd >= 0 && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO && ::close(fd) == 0;
}

TEST(ConsoleLogRedirect, CapturesOutputErrorAndToolsIntoTheLog) {
  TempFolder folder;
  const fs::path log = ConsoleLogRedirect::logURLForFolder(folder.path().string());
  const fs::path original = folder / "original-stderr";
  const auto child = runInChild([&]() -> int {
    if (!stderrToFile(original)) return kNoOriginalStderr;
    auto redirect = ConsoleLogRedirect::make(log);
    // Making the object must not register it with the shared logger; only start does that.
    if (LoggerKit::shared().delegate()) return kDelegateTooEarly;
    redirect->start();
    // The repeated call checks that a second start does nothing.
    redirect->start();
    std::printf("to stdout\n");
    std::fprintf(stderr, "to stderr\n");
    // The tool writes to both streams: its complaint goes to the inherited, captured standard
    // error, while its answer comes back to the caller without echo's line break.
    if (ScriptRunner::run("/bin/sh", {"-c", "echo tool complaint >&2; echo tool answer"}) !=
        "tool answer") {
      return kToolAnswer;
    }
    return waitForText(log, {"ready to redirect log", "to stdout", "to stderr", "tool complaint"})
               ? 0
               : kNotCaptured;
  });
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.status, 0);

  const std::string text = readText(log);
  // Output that ScriptRunner collected must not turn up in the log as well.
  EXPECT_EQ(text.find("tool answer"), std::string::npos);
  // The daemon's own line has a date, its level and its position; captured chunks stand alone.
  const auto ready = text.find("ready to redirect log");
  const std::string readyLine = text.substr(0, ready);
  // The expected text contains the source file's stem and the function's name, so renaming either
  // one breaks this check.
  EXPECT_NE(readyLine.find(" DEBUG console_log_redirect.redirectConsoleLog():"), std::string::npos)
      << readyLine;
  // The line breaks on both sides show that the "$M" format put no prefix before the chunk.
  EXPECT_NE(text.find("\nto stdout\n"), std::string::npos) << text;
  EXPECT_TRUE(readText(original).empty()) << readText(original);
}

TEST(ConsoleLogRedirect, AnUnwritableLogNeitherLoopsNorBlocks) {
  TempFolder folder;
  { std::ofstream(folder / "blocker") << "a file where the folder should be"; }
  // The log's parent is a regular file, so neither the folder nor the log can be created, even by
  // root.
  const fs::path log = folder / "blocker" / "vpnLog.log";
  const fs::path original = folder / "original-stderr";
  const auto child = runInChild([&]() -> int {
    if (!stderrToFile(original)) return kNoOriginalStderr;
    auto redirect = ConsoleLogRedirect::make(log);
    redirect->start();
    // Far more than a pipe holds, on both streams.
    const std::string line(300, 'x');
    // Each stream gets 1000 lines of 301 bytes, 301,000 in all, against the 65,536 a Linux pipe
    // holds by default. If the capture stopped reading, these writes would block.
    for (int i = 0; i < 1000; ++i) {
      if (std::printf("%s\n", line.c_str()) < 0) return kWriteFailed;
      if (std::fprintf(stderr, "%s\n", line.c_str()) < 0) return kWriteFailed;
    }
    // Finding the complaint in this file shows that it went around the captured streams.
    return waitForText(original, {"could not write to file " + log.string() + "."}) ? 0
                                                                                    : kNoComplaint;
  });
  ASSERT_TRUE(child.exited) << "the child hung";
  EXPECT_EQ(child.status, 0);
  EXPECT_FALSE(fs::exists(log));
}

// Needs no child process: the capture is never started, so the test's own streams stay as they
// are.
TEST(ConsoleLogRedirect, AnswersAsTheDaemonsDelegate) {
  const auto redirect = ConsoleLogRedirect::make("/cfg/vpnLog.log");
  LoggerKit logger("test.redirect");
  EXPECT_EQ(redirect->logFileURL(), fs::path("/cfg/vpnLog.log"));
  EXPECT_EQ(redirect->shouldLoggerDestinationAsync(logger), false);
  const auto rotation = redirect->logrotate(logger);
  EXPECT_EQ(rotation.fileAmount(), 3);
  // 15 MiB, that is 15 * 1024 * 1024 bytes.
  EXPECT_EQ(rotation.fileMaxSize(), 15728640);
  EXPECT_EQ(redirect->logFormat(logger), "$M");
  EXPECT_EQ(redirect->logDateFormatter(logger), logger_kit::DateFormatterStyle::tarvonic);
  EXPECT_EQ(redirect->addtionFileHandle(logger), nullptr);
  EXPECT_EQ(redirect->minLevel(logger), logger_kit::Level::debug);
  EXPECT_FALSE(redirect->shouldRedirectConsoleLog());
  EXPECT_EQ(ConsoleLogRedirect::logURLForFolder("/home/u/cfg"), fs::path("/home/u/cfg/vpnLog.log"));
}

}  // namespace
}  // namespace zyvra::daemon
