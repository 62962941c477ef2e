#include "Utils/script_runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace zyvra {
namespace {

constexpr std::string_view kExecuteFailed = "execute AppleScript failed: ";
constexpr std::string_view kInitFailed = "init AppleScript failed";

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Outcome {
  int status = 0;
  bool timedOut = false;
  std::string stderrText;
};

// Feeds `input` to the child's standard input and keeps the end of its standard error until
// both are done or the deadline passes.
void exchange(int in, int err, std::string_view input, std::size_t tail,
              std::chrono::steady_clock::time_point deadline, Outcome& outcome) {
  Descriptor inFd(in);
  Descriptor errFd(err);
  std::size_t written = 0;
  if (input.empty()) inFd.reset();
  char buffer[4096];
  while (errFd.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timedOut = true;
      return;
    }
    pollfd fds[2] = {{errFd.get(), POLLIN, 0}, {inFd.get(), POLLOUT, 0}};
    const int ready = ::poll(fds, inFd.get() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (inFd.get() >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // A socket, so that a reader that went away gives EPIPE rather than a signal.
      const ssize_t sent = ::send(inFd.get(), input.data() + written, input.size() - written,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) written += static_cast<std::size_t>(sent);
      if ((sent < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        inFd.reset();
      }
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const ssize_t got = ::read(errFd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        errFd.reset();
        continue;
      }
      outcome.stderrText.append(buffer, static_cast<std::size_t>(got));
      if (outcome.stderrText.size() > tail) {
        outcome.stderrText.erase(0, outcome.stderrText.size() - tail);
      }
    }
  }
}

int waitFor(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& timedOut) {
  int status = 0;
  if (timedOut) ::kill(-pid, SIGKILL);
  while (true) {
    const pid_t done = ::waitpid(pid, &status, timedOut ? 0 : WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return status;
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut = true;
        ::kill(-pid, SIGKILL);
        continue;
      }
      ::usleep(10'000);
    }
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

ScriptError::ScriptError(Kind kind, std::string information)
    : kind_(kind), information_(std::move(information)) {
  description_ = kind_ == Kind::initAppleScriptFailed ? std::string(kInitFailed)
                                                      : std::string(kExecuteFailed) + information_;
}

ScriptError ScriptError::executeAppleScriptFailed(std::string information) {
  return ScriptError(Kind::executeAppleScriptFailed, std::move(information));
}

ScriptError ScriptError::initAppleScriptFailed() {
  return ScriptError(Kind::initAppleScriptFailed, {});
}

void ScriptRunner::runPrivilegedShellScript(std::string_view script,
                                            const ScriptRunnerSettings& settings) {
  int input[2];
  int errors[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    throw ScriptError::initAppleScriptFailed();
  }
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    throw ScriptError::initAppleScriptFailed();
  }
  Descriptor childIn(input[1]);
  Descriptor childErr(errors[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  std::vector<std::string> argv{settings.elevator, "/bin/bash", "-s"};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  // A group of its own, so that a run past the limit ends with what it started as this user.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  childIn.reset();
  childErr.reset();
  if (rc != 0) {
    ::close(input[0]);
    ::close(errors[0]);
    throw ScriptError::initAppleScriptFailed();
  }

  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
  Outcome outcome;
  exchange(input[0], errors[0], script, settings.stderrTail, deadline, outcome);
  outcome.status = waitFor(pid, deadline, outcome.timedOut);

  if (outcome.timedOut) {
    throw ScriptError::executeAppleScriptFailed(fmt::format(
        "no answer within {} ms; {}", settings.timeout.count(), trimmed(outcome.stderrText)));
  }
  if (WIFSIGNALED(outcome.status)) {
    throw ScriptError::executeAppleScriptFailed(fmt::format(
        "ended by signal {}: {}", WTERMSIG(outcome.status), trimmed(outcome.stderrText)));
  }
  const int exitStatus = WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : -1;
  if (exitStatus != 0) {
    throw ScriptError::executeAppleScriptFailed(
        fmt::format("exit status {}: {}", exitStatus, trimmed(outcome.stderrText)));
  }
}

}  // namespace zyvra
