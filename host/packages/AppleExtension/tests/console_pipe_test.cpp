/*
 * Checks that a ConsolePipe captures standard output and error, passes them to a listener and
 * leaves standard input alone. Each body runs in a child process, because redirecting descriptors
 * 1 and 2 would also catch the test runner's own output, and the child reports back through its
 * exit code. The listener appends what it reads under a mutex and wakes the child's main code,
 * which waits for the expected text.
 */
#include "AppleExtension/console_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "support/child_process.hpp"

namespace zyvra::apple_extension {
namespace {

using namespace std::chrono_literals;
using testing_support::runInChild;

// Collects what the listener reads from each pipe (identified by its read descriptor).
struct Collected {
  std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;

  // The predicate runs with the mutex held, so it may read the strings directly. Returns false if
  // it does not hold within five seconds.
  template <class Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return pred(*this); });
  }
};

// Exit codes of the children name the check that failed.
enum Failure { kStdinMoved = 10, kNoOutput, kNoError, kMixed, kBlocked, kNonUtf8 };

TEST(ConsolePipe, OutputAndErrorReachTheListenerAndInputStays) {
  const auto child = runInChild([]() -> int {
    // Redirecting input would put another file behind descriptor 0, so its inode is compared
    // before and after.
    struct stat stdinBefore {};
    ::fstat(0, &stdinBefore);
    ConsolePipe pipe(ConsolePipe::StdType::output | ConsolePipe::StdType::error);
    Collected got;
    const int outFd = pipe.outPipe()->fileHandleForReading.fileDescriptor();
    pipe.listen([&](FileHandle& readEnd) {
      const std::string text = readEnd.availableString();
      std::lock_guard lock(got.mutex);
      (readEnd.fileDescriptor() == outFd ? got.out : got.err) += text;
      got.changed.notify_all();
    });
    struct stat stdinAfter {};
    ::fstat(0, &stdinAfter);
    if (stdinAfter.st_ino != stdinBefore.st_ino || pipe.inPipe() != nullptr) return kStdinMoved;

    // Nothing flushes stdout here, although stdio normally holds back output to a pipe, so the
    // text has to get through without the writer's help.
    std::printf("to out\n");
    std::fprintf(stderr, "to err\n");
    // Compares all text gathered so far, so it does not matter if it arrives in several pieces.
    if (!got.waitUntil([](Collected& c) { return c.out == "to out\n"; })) return kNoOutput;
    if (!got.waitUntil([](Collected& c) { return c.err == "to err\n"; })) return kNoError;
    return 0;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 0);
}

TEST(ConsolePipe, BytesThatAreNotUtf8AreReportedBySize) {
  const auto child = runInChild([]() -> int {
    ConsolePipe pipe(ConsolePipe::StdType::output);
    Collected got;
    pipe.listen([&](FileHandle& readEnd) {
      const std::string text = readEnd.availableString();
      std::lock_guard lock(got.mutex);
      got.out += text;
      got.changed.notify_all();
    });
    // 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the pair is
    // invalid.
    const unsigned char bad[] = {0xC3, 0x28};
    if (::write(1, bad, sizeof bad) != 2) return kNonUtf8;
    return got.waitUntil([](Collected& c) { return c.out == "<Non-utf8 data of size2>"; })
               ? 0
               : kNonUtf8;
  });
  EXPECT_EQ(child.status, 0);
}

TEST(ConsolePipe, OutputWithoutListenerNeverBlocks) {
  const auto child = runInChild(
      []() -> int {
        ConsolePipe pipe(ConsolePipe::StdType::output | ConsolePipe::StdType::error);
        std::atomic<int> calls{0};
        pipe.listen([&](FileHandle&) { ++calls; });  // a listener that reads nothing
        // 64 KiB is the usual capacity of a Linux pipe, so one block can fill it, and the next
        // write would wait until something empties it.
        const std::string block(64 * 1024, 'x');
        for (int i = 0; i < 16; ++i) {
          // Half of the 1 MiB goes to that listener, the other half to none at all.
          if (i == 8) pipe.stopListen();
          // A write that blocks does not return, so a stuck child shows up by running past the
          // 20-second limit; kBlocked reports a short or failed write.
          if (::write(1, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            return kBlocked;
          }
          if (::write(2, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            return kBlocked;
          }
        }
        return 0;
      },
      20s);
  EXPECT_TRUE(child.exited) << "the writer was stuck on a full pipe";
  EXPECT_EQ(child.status, 0);
}

}  // namespace
}  // namespace zyvra::apple_extension
