/*
 * Runs external programs through posix_spawn, either waited for under a deadline or left detached.
 * A waited run sets up a pipe for output and a socket pair for input as the options ask, spawns,
 * closes the child's ends, then exchanges data and reaps the child, with one deadline covering
 * both phases. Whichever phase hits the deadline kills the program and marks the result as timed
 * out, which tells the reaping step to wait without polling.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include "common/unique_fd.hpp"

extern char** environ;

namespace tarvonic::common {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow from `texts`, which must outlive the result; the closing null is the end
// mark that the spawn calls need.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// The file actions and attributes of one spawn, released with it.
class Spawn {
 public:
  Spawn() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~Spawn() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void null_to(int target) {
    posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                     target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // A stream that is neither captured nor discarded gets no action, so the child inherits ours.
  void route(int target, Stream to, int capture_fd) {
    if (to == Stream::capture) dup_to(capture_fd, target);
    if (to == Stream::discard) null_to(target);
  }
  void add_flags(short flags) {
    // Setting the flags replaces the earlier set, so they are gathered here first.
    flags_ |= flags;
    posix_spawnattr_setflags(&attributes_, flags_);
  }
  posix_spawnattr_t& attributes() { return attributes_; }

  Result<pid_t> start(const std::vector<std::string>& argv, const ProcessOptions& options) {
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> env;
    if (options.environment) env = c_strings(*options.environment);
    char** envp = options.environment ? env.data() : environ;
    pid_t pid = 0;
    const int rc = options.search_path
                       ? ::posix_spawnp(&pid, args[0], &actions_, &attributes_, args.data(), envp)
                       : ::posix_spawn(&pid, args[0], &actions_, &attributes_, args.data(), envp);
    // The error number is the return value, not errno.
    if (rc != 0) return fail(Error::from_errno(rc));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  short flags_ = 0;
};

// With a cap of 10, 8 bytes held and 5 arriving, tail mode drops the first 3 of 13, while head
// mode takes 2 and discards 3; both set `truncated`.
void keep(std::string_view bytes, const ProcessOptions& options, ProcessResult& result) {
  const std::size_t cap = options.output_cap;
  if (options.keep_tail) {
    result.output.append(bytes);
    if (result.output.size() > cap) {
      result.truncated = true;
      result.output.erase(0, result.output.size() - cap);
    }
    return;
  }
  const std::size_t room = cap - std::min(cap, result.output.size());
  if (bytes.size() > room) result.truncated = true;
  result.output.append(bytes.substr(0, room));
}

// Feeds the input and reads the output until both are done or the deadline passes; then the
// program is killed.
void exchange(UniqueFd& in, UniqueFd& out, std::string_view input, const ProcessOptions& options,
              pid_t kill_target, Clock::time_point deadline, ProcessResult& result) {
  std::size_t written = 0;
  // Closing at once gives a child with empty input its end of file.
  if (input.empty()) in.reset();
  char buf[4096];
  // Both ends are served in one loop: a child blocked on a full output pipe would otherwise stop
  // reading its input while we wait to write it.
  while (in || out) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(kill_target, SIGKILL);
      return;
    }
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (in && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // A child that closed its input yields an error here instead of a SIGPIPE, and a full socket
      // returns EAGAIN instead of blocking past the deadline.
      const ssize_t sent = ::send(in.get(), input.data() + written, input.size() - written,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) written += static_cast<std::size_t>(sent);
      if ((sent < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.reset();
    }
    if (out && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const ssize_t got = ::read(out.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file comes once the last holder of the write end is gone, which may be a descendant
      // of the child.
      if (got <= 0) {
        out.reset();
        continue;
      }
      keep(std::string_view(buf, static_cast<std::size_t>(got)), options, result);
    }
  }
}

// Reaps the program; one that is still running at the deadline (it may have closed its output
// and gone on) is killed.
void reap(pid_t pid, pid_t kill_target, Clock::time_point deadline, ProcessResult& result) {
  int status = 0;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // After a timeout the kill has been sent, so this wait may block; before it, WNOHANG keeps the
    // deadline in view.
    const pid_t got = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return;
    if (got == 0 && Clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(kill_target, SIGKILL);
      continue;
    }
    if (got == 0) {
      std::this_thread::sleep_for(pause);
      // Pauses run 1, 2, 4, 8, then 10 ms.
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) {
  return run_process(argv, timeout, ProcessOptions{});
}

Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout,
                                  const ProcessOptions& options) {
  if (argv.empty()) return fail(ErrorKind::InvalidInput, "empty command");
  UniqueFd out_read;
  UniqueFd out_write;
  // Stdout and stderr share one pipe, so when both are captured their bytes arrive mixed in the
  // order written.
  if (options.stdout_to == Stream::capture || options.stderr_to == Stream::capture) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
    out_read.reset(fds[0]);
    out_write.reset(fds[1]);
  }
  UniqueFd in_write;
  UniqueFd in_read;
  if (options.input) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return fail(Error::from_errno(errno));
    }
    in_write.reset(fds[0]);
    in_read.reset(fds[1]);
  }

  Result<pid_t> started = [&] {
    Spawn spawn;
    if (in_read) {
      spawn.dup_to(in_read.get(), STDIN_FILENO);
    } else {
      spawn.null_to(STDIN_FILENO);
    }
    spawn.route(STDOUT_FILENO, options.stdout_to, out_write.get());
    spawn.route(STDERR_FILENO, options.stderr_to, out_write.get());
    if (options.own_process_group) {
      spawn.add_flags(POSIX_SPAWN_SETPGROUP);
      // Group 0 means the child's own pid, so a kill sent to -pid also reaches descendants that
      // stayed in the group.
      posix_spawnattr_setpgroup(&spawn.attributes(), 0);
    }
    return spawn.start(argv, options);
  }();
  // Our copy of the write end must go before reading, or the output would never reach end of file.
  out_write.reset();
  in_read.reset();
  if (!started) return fail(started.error());

  const pid_t pid = *started;
  const pid_t kill_target = options.own_process_group ? -pid : pid;
  ProcessResult result;
  const auto deadline = Clock::now() + timeout;
  exchange(in_write, out_read, options.input ? *options.input : std::string_view(), options,
           kill_target, deadline, result);
  in_write.reset();
  out_read.reset();
  reap(pid, kill_target, deadline, result);
  return result;
}

// Of the options only `environment` and `search_path` take effect. Success means the spawn worked;
// the child's later fate is not reported.
Result<void> start_detached(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) return fail(ErrorKind::InvalidInput, "empty command");
  Spawn spawn;
  // Our own streams may be pipes that end with us.
  spawn.null_to(STDIN_FILENO);
  spawn.null_to(STDOUT_FILENO);
  spawn.null_to(STDERR_FILENO);
  // Blocked and ignored signals stay so across exec, so the child gets an empty mask and default
  // handling of SIGPIPE and SIGTERM.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&spawn.attributes(), &none);
  posix_spawnattr_setsigdefault(&spawn.attributes(), &defaults);
  // The new session takes the child out of our process group and away from our terminal.
  spawn.add_flags(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto started = spawn.start(argv, options);
  if (!started) return fail(started.error());
  return {};
}

}  // namespace tarvonic::common
