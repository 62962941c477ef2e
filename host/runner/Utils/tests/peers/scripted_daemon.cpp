// A stand-in daemon in a process of its own, for the tests that kill it or run it under
// another uid:
//   helper_manager_test_daemon <socket path> <allowed-uid file> <version>|--silent
// Prints "listening" once serving and "call <selector>" for every call, answers the version
// query with <version> (or never, with --silent) and everything else with null. Runs until
// SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "zyvra/ipc/server.hpp"

namespace {

class Handler : public zyvra::ipc::ServerHandler {
 public:
  explicit Handler(std::optional<std::string> version) : version_(std::move(version)) {}

  void call(const std::shared_ptr<zyvra::ipc::Connection>&, zyvra::ipc::Call call,
            zyvra::ipc::Responder responder) override {
    std::lock_guard lock(mutex_);
    std::printf("call %s\n", call.sel.c_str());
    std::fflush(stdout);
    if (!version_) {
      held_.push_back(responder);  // answered never; kept so the stream stays open
    } else if (call.sel == "getVersionWithConfigDir:resultBack:") {
      responder.send(zyvra::ipc::Value{*version_});
    } else {
      responder.send(zyvra::ipc::Value{});
    }
  }

 private:
  std::optional<std::string> version_;
  std::mutex mutex_;
  std::vector<zyvra::ipc::Responder> held_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <socket path> <allowed-uid file> <version>|--silent\n",
                 argv[0]);
    return 64;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread, so sigwait gets them

  std::optional<std::string> version;
  if (std::string(argv[3]) != "--silent") version = argv[3];
  Handler handler(version);
  zyvra::ipc::ServerOptions options;
  options.socket_path = argv[1];
  options.allowed_uids_path = argv[2];
  options.use_activation = false;
  auto server = zyvra::ipc::Server::start(options, handler);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().text.c_str());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->stop();
  return 0;
}
