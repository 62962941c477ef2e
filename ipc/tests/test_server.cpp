// A server for the tests that need one in a process of its own:
//   ipc_test_server <socket path> <allowed-uid file>
// "echo" answers its first argument, "activated" whether the socket was handed over. Runs until
// SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <future>

#include "zyvra/ipc/server.hpp"

namespace {

class EchoHandler : public zyvra::ipc::ServerHandler {
 public:
  // Known once the server has started, which may be after its first call arrived.
  std::promise<bool> activated;
  std::shared_future<bool> is_activated = activated.get_future().share();

  void call(const std::shared_ptr<zyvra::ipc::Connection>&, zyvra::ipc::Call call,
            zyvra::ipc::Responder responder) override {
    if (call.sel == "activated") {
      responder.send(zyvra::ipc::Value{is_activated.get()});
    } else if (call.sel == "echo" && !call.args.empty() && call.args[0]) {
      responder.send(zyvra::ipc::Value{*call.args[0]});
    } else {
      responder.send(zyvra::ipc::Value{});
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <socket path> <allowed-uid file>\n", argv[0]);
    return 64;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread, so sigwait gets them

  EchoHandler handler;
  zyvra::ipc::ServerOptions options;
  options.socket_path = argv[1];
  options.allowed_uids_path = argv[2];
  auto server = zyvra::ipc::Server::start(options, handler);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().text.c_str());
    return 1;
  }
  handler.activated.set_value((*server)->activated());
  std::printf("listening%s\n", (*server)->activated() ? " (activated)" : "");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->stop();
  return 0;
}
