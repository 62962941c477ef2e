#pragma once

// The application's half: one connection to the daemon, blocking calls with a time limit.
// Calls may come from several threads at once; a reader thread pairs replies with calls by id.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "zyvra/ipc/error.hpp"
#include "zyvra/ipc/layout.hpp"
#include "zyvra/ipc/message.hpp"

namespace zyvra::ipc {

struct ClientOptions {
  std::filesystem::path socket_path{kSocketPath};
  // The uid the server must run as; anything else is not the daemon.
  uid_t server_uid = 0;
  std::chrono::milliseconds connect_limit{std::chrono::seconds(5)};
  // For each call that waits for its reply, and for sending any call.
  std::chrono::milliseconds call_limit{std::chrono::seconds(30)};
  // Once, on the client's reader thread, when the connection ends (not when the client is
  // destroyed). It may destroy the client.
  std::function<void()> invalidated;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> connect(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a call and waits for its reply, at most `limit` (the options' call limit by default).
  // Fails with Closed when the connection ends first, TimedOut when the limit passes.
  Result<Value> call(std::string_view sel, std::vector<Argument> args,
                     std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Sends a call that wants no reply.
  Result<void> send(std::string_view sel, std::vector<Argument> args);

  bool valid() const;
  // Ends the connection; pending calls fail with Closed.
  void invalidate();

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  // Registers a pending reply when `wanted`; returns the call's id.
  Result<std::uint64_t> write_call(std::string_view sel, std::vector<Argument> args, bool wanted,
                                   std::promise<Result<Value>>* pending);
  void read_loop();
  void fail_pending(const Error& error);

  ClientOptions options_;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex write_mutex_;  // the socket's writes and the id counter
  std::uint64_t next_id_ = 1;
  mutable std::mutex mutex_;  // `pending_` and `valid_`
  bool valid_ = true;
  std::map<std::uint64_t, std::promise<Result<Value>>> pending_;
};

}  // namespace zyvra::ipc
