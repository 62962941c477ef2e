// The bounded process runner and the descriptor owner.
#include "common/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"

namespace tarvonic {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A shell would split this argument at the semicolon and run x; echo gets it whole and prints it
// back.
TEST(ProcessTest, RunsByArgumentVector) {
  // A shell metacharacter stays one argument.
  auto r = common::run_process({"echo", "a;b $(x)"}, 5s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->output, "a;b $(x)\n");

  // Both streams are captured by default, so text written to standard error lands in output. A
  // non-zero exit is still a result, not an error.
  auto f = common::run_process({"sh", "-c", "echo oops >&2; exit 3"}, 5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->exit_status, 3);
  EXPECT_EQ(f->output, "oops\n");

  // A program that cannot be started gives an error instead of a ProcessResult, so callers can
  // tell it from one that ran and failed.
  auto missing = common::run_process({"/nonexistent/program"}, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(ProcessTest, KillsAProgramPastItsTime) {
  // The program did start, so the call yields a value even though it was killed; timed_out alone
  // is enough to make success() false.
  auto r = common::run_process({"sleep", "30"}, 200ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
}

TEST(ProcessTest, AProgramThatClosedItsOutputIsStillBoundedByItsTime) {
  // The shell closes both captured streams at once and lives on. Reading therefore ends early, and
  // the time limit has to cover the wait for the exit as well.
  auto r = common::run_process({"sh", "-c", "exec >&- 2>&-; sleep 30"}, 200ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
}

TEST(ProcessTest, OptionsChooseStreamsLookupEnvironmentAndCap) {
  common::ProcessOptions options;
  options.stderr_to = common::Stream::inherit;
  options.search_path = false;
  options.environment = std::vector<std::string>{"ONLY=this"};
  // The script prints more than four bytes, at least "this" and a newline. The first four are kept
  // and the rest sets truncated.
  options.output_cap = 4;
  auto r = common::run_process({"/bin/sh", "-c", "echo \"$ONLY${PATH-}\"; echo hidden >&2"}, 5s,
                               options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "this");
  EXPECT_TRUE(r->truncated);
  // Without the lookup "sh" is a path relative to the working directory, so the start fails.
  EXPECT_FALSE(common::run_process({"sh", "-c", "true"}, 5s, options));

  // Killing at the limit takes the program's own helpers along.
  options.own_process_group = true;
  options.search_path = true;
  // The shell exits right after its echo, but the background sleep holds the captured stream open.
  // The runner keeps waiting for the end of output and reaches the limit.
  auto group = common::run_process({"sh", "-c", "sleep 30 & echo started"}, 200ms, options);
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->timed_out);
}

TEST(ProcessTest, InputArrivesOnStandardInputAndTheTailIsKept) {
  common::ProcessOptions options;
  // The input is 19 bytes and cat copies it all; with a cap of 6 and keep_tail the first 13 are
  // dropped and "third\n" remains.
  options.input = std::string("first\nsecond\nthird\n");
  options.output_cap = 6;
  options.keep_tail = true;
  auto r = common::run_process({"cat"}, 5s, options);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->output, "third\n");
  EXPECT_TRUE(r->truncated);

  // Without input standard input is at its end at once.
  auto empty = common::run_process({"cat"}, 5s);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->success());
  EXPECT_EQ(empty->output, "");
}

TEST(ProcessTest, AReaderThatLeavesEndsTheInputWithoutASignal) {
  common::ProcessOptions options;
  // Four mebibytes are far more than a socket usually buffers, so the runner is still writing when
  // the reader leaves. The broken write has to count as the end of the input, not as a failed run.
  options.input = std::string(4 * 1024 * 1024, 'x');
  auto r = common::run_process({"sh", "-c", "head -c 1 >/dev/null; echo read"}, 5s, options);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->output, "read\n");
}

TEST(ProcessTest, EachStreamIsCapturedDiscardedOrInherited) {
  struct Case {
    common::Stream out;
    common::Stream err;
    std::string captured;
  };
  // Inherit is left out of the table because it needs the test's own standard output redirected,
  // which is done further down.
  const Case cases[] = {
      {common::Stream::capture, common::Stream::capture, "out\nerr\n"},
      {common::Stream::discard, common::Stream::capture, "err\n"},
      {common::Stream::capture, common::Stream::discard, "out\n"},
      {common::Stream::discard, common::Stream::discard, ""},
  };
  for (const auto& c : cases) {
    common::ProcessOptions options;
    options.stdout_to = c.out;
    options.stderr_to = c.err;
    // The pause sets the two writes apart in time, so "out" comes before "err" even if the streams
    // are read separately.
    auto r = common::run_process({"sh", "-c", "echo out; sleep 0.05; echo err >&2"}, 5s, options);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->output, c.captured);
  }

  // Inherited, the program writes where we do.
  const fs::path file = fs::temp_directory_path() / ("process-test-" + std::to_string(::getpid()));
  common::UniqueFd target(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(target);
  // Keeps the real standard output so it can be put back. No assertion stands between the
  // redirection and the restore, since an early return would leave later output going to the file.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(target.get(), STDOUT_FILENO);
  common::ProcessOptions options;
  options.stdout_to = common::Stream::inherit;
  auto r = common::run_process({"echo", "inherited"}, 5s, options);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "");
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "inherited");
  fs::remove(file);
}

TEST(ProcessTest, ADetachedProgramOutlivesTheCallInASessionOfItsOwn) {
  const fs::path file =
      fs::temp_directory_path() / ("process-detached-" + std::to_string(::getpid()));
  // The file's appearance is the signal that the script is done, so a leftover would give a false
  // one.
  fs::remove(file);
  common::ProcessOptions options;
  options.search_path = false;
  // Its session id and where its standard streams go, read from outside its own redirections.
  const std::string tmp = file.string() + ".tmp";
  // Field 6 of the stat file is the session id. The links are read through $$, the shell's own
  // pid, because inside $(...) standard output is a pipe. The result is written under a temporary
  // name and renamed, so the polling loop cannot see a half-written file; the sleep before the
  // rename leaves time for the check that it does not exist yet.
  const std::string script =
      "sid=$(cut -d' ' -f6 /proc/$$/stat); in=$(readlink /proc/$$/fd/0); "
      "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2); "
      "echo $sid $in $out $err > " +
      tmp + "; sleep 0.2; mv " + tmp + " " + file.string();
  ASSERT_TRUE(common::start_detached({"/bin/sh", "-c", script}, options));
  // Back at once, before the program is done.
  EXPECT_FALSE(fs::exists(file));
  // A detached program cannot be waited for, so the test polls. If the deadline passes, the
  // strings read below stay empty and the stream checks fail.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(file);
  std::string sid;
  std::string streams[3];
  in >> sid >> streams[0] >> streams[1] >> streams[2];
  EXPECT_NE(sid, std::to_string(::getsid(0)));
  for (const auto& stream : streams) EXPECT_EQ(stream, "/dev/null");
  fs::remove(file);

  EXPECT_FALSE(common::start_detached({"/nonexistent/program"}, options));
  // An empty argument vector has no program to name and must come back as an error.
  EXPECT_FALSE(common::start_detached({}, options));
}

TEST(UniqueFdTest, OwnsOneDescriptorAndReadsToTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  common::UniqueFd reader(fds[0]);
  {
    common::UniqueFd writer(fds[1]);
    ASSERT_EQ(::write(writer.get(), "abc", 3), 3);
    // The move leaves writer empty, so only moved closes the write end. A write end left open
    // would make read_to_end below block.
    common::UniqueFd moved = std::move(writer);
    EXPECT_FALSE(writer);
    EXPECT_TRUE(moved);
  }  // the write end closes here, so the read sees its end
  EXPECT_EQ(reader.read_to_end(), "abc");

  // Release gives the number up without closing it, so the close on the emptied reader has nothing
  // to do and reports success.
  const int raw = reader.release();
  EXPECT_FALSE(reader);
  EXPECT_TRUE(reader.close());
  common::UniqueFd again;
  again.reset(raw);
  EXPECT_EQ(again.get(), raw);
  EXPECT_TRUE(again.close());
  // The descriptor is really gone: the system no longer knows the number.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace tarvonic
