#include "run_command.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tarvonic.h"

namespace {

constexpr int kExitUsage = 64;
// The instance id the daemon uses; the command runs the same one.
constexpr uint16_t kInstanceId = 10;

// Turns SIGINT and SIGTERM into a shutdown and SIGHUP into a reload of the instance. Runs on a
// thread of its own with the signals blocked everywhere else.
void forward_signals(sigset_t set) {
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      tarvonic_reload(kInstanceId);
    } else {
      tarvonic_shutdown(kInstanceId);
    }
  }
}

}  // namespace

int run_command(const std::vector<std::string_view>& args) {
  std::string config, home, key;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string* target = args[i] == "-c"   ? &config
                          : args[i] == "-d" ? &home
                          : args[i] == "-k" ? &key
                                            : nullptr;
    if (target == nullptr || i + 1 >= args.size()) {
      std::fputs("usage: tarvonic run -c FILE -d HOME [-k KEY]\n", stderr);
      return kExitUsage;
    }
    *target = std::string(args[++i]);
  }
  if (config.empty() || home.empty()) {
    std::fputs("usage: tarvonic run -c FILE -d HOME [-k KEY]\n", stderr);
    return kExitUsage;
  }
  // A write to a connection its peer has closed is an error to handle, not the end of the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(forward_signals, set).detach();
  return tarvonic_startup(kInstanceId, home.c_str(), config.c_str(), key.c_str());
}
