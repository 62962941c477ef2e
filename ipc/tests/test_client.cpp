// A client for the tests that run it as another user:
//   ipc_test_client <socket path>
// Calls "echo" with "hello" and prints "served <text>" (exit 0), or "error <kind>: <text>"
// (exit 2 when the connection was closed, else 3).
#include <cstdio>
#include <string>

#include "zyvra/ipc/client.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <socket path>\n", argv[0]);
    return 64;
  }
  zyvra::ipc::ClientOptions options;
  options.socket_path = argv[1];
  options.call_limit = std::chrono::seconds(10);
  auto fail = [](const zyvra::ipc::Error& e) {
    std::printf("error %s: %s\n", std::string(zyvra::ipc::kind_name(e.kind)).c_str(),
                e.text.c_str());
    return e.kind == zyvra::ipc::ErrorKind::Closed ? 2 : 3;
  };
  auto client = zyvra::ipc::Client::connect(options);
  if (!client) return fail(client.error());
  auto value = (*client)->call("echo", {std::string("hello")});
  if (!value) return fail(value.error());
  const auto* text = std::get_if<std::string>(&*value);
  std::printf("served %s\n", text ? text->c_str() : "(not a text)");
  return 0;
}
