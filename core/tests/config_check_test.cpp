/*
 * Runs the built program as a child process and checks what a user of its check command sees: exit
 * status, standard output and standard error. The helper drains both pipes together until they
 * close or the deadline passes, then reaps the child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
  int status = -1;  // exit status, or -1 when the program did not end by itself
  std::string out;
  std::string err;
};

// Runs the `tarvonic` command with `args`, collecting its output; killed after 10 seconds.
Run run_tarvonic(std::vector<std::string> args) {
  Run run;
  std::string program = std::string(TARVONIC_BIN_DIR) + "/tarvonic";
  // Must come before the pointers are taken, since inserting moves the strings.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates do not inherit close-on-exec, so the child keeps these while the original pipe
  // ends close.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, its reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors. Any event leads to a read, as a hang-up may arrive
      // without POLLIN.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int wstatus = 0;
  // A pipe still open means the loop gave up early; killing the child lets waitpid return.
  if (open_fds > 0) kill(pid, SIGKILL);
  waitpid(pid, &wstatus, 0);
  if (open_fds == 0 && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

const std::string kFixtures = std::string(TARVONIC_SOURCE_DIR) + "/core/tests/fixtures/config/";

TEST(ConfigCheckTest, GoodFileIsOk) {
  auto run = run_tarvonic({"check", "-c", std::string(TARVONIC_SOURCE_DIR) + "/core/examples/local.toml"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "configuration ok\n");
  EXPECT_EQ(run.err, "");

  auto full = run_tarvonic({"check", "-c", kFixtures + "full.toml"});
  EXPECT_EQ(full.status, 0) << full.err;
}

TEST(ConfigCheckTest, BadFileShowsTheReadersError) {
  auto run = run_tarvonic({"check", "-c", kFixtures + "bad_port.toml"});
  EXPECT_EQ(run.status, 78);
  EXPECT_EQ(run.out, "");
  // 65536 is one above the largest u16, 65535.
  EXPECT_EQ(run.err,
            "invalid value: integer `65536`, expected u16 for key `port` at line 4 column 8\n");

  auto missing = run_tarvonic({"check", "-c", kFixtures + "no_such_file.toml"});
  EXPECT_EQ(missing.status, 78);
  // Only the file name is required in the message, not its exact wording.
  EXPECT_NE(missing.err.find("no_such_file.toml"), std::string::npos) << missing.err;
}

}  // namespace
