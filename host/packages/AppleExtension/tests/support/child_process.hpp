#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace zyvra::apple_extension::testing_support {

struct ChildResult {
  bool exited = false;  // false: killed by a signal, or still running at the limit (then killed)
  int status = -1;
  int signal = 0;
};

// Runs `body` in a forked child, which ends with body's result; waits at most `limit`.
inline ChildResult runInChild(const std::function<int()>& body,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  ChildResult result;
  if (pid < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace zyvra::apple_extension::testing_support
