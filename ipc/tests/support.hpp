#pragma once

// Helpers of the IPC tests: temporary folders, child processes with a bounded life, a raw
// socket that speaks frames byte by byte, and a handler that records what it is given.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "zyvra/ipc/codec.hpp"
#include "zyvra/ipc/server.hpp"

extern char** environ;

namespace zyvra::ipc {

// Readable values and failures in test messages.
inline void PrintTo(const Value& value, std::ostream* os) {
  struct Visitor {
    std::ostream* os;
    void operator()(std::monostate) const { *os << "null"; }
    void operator()(const std::string& s) const { *os << '"' << s << '"'; }
    void operator()(bool b) const { *os << (b ? "true" : "false"); }
    void operator()(const ErrorValue& e) const {
      *os << "error{" << e.domain << ", " << e.code << ", " << e.description << "}";
    }
  };
  std::visit(Visitor{os}, value);
}

inline void PrintTo(const Result<Value>& result, std::ostream* os) {
  if (result) {
    PrintTo(*result, os);
  } else {
    *os << kind_name(result.error().kind) << ": " << result.error().text;
  }
}

}  // namespace zyvra::ipc

namespace zyvra::ipc::testing {

using namespace std::chrono_literals;

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A unique folder, removed with its contents. Mode 0711 so that a client under another uid can
// reach a socket inside.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zyvra-ipc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    ::chmod(path_.c_str(), 0711);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A program started from its argument vector, its output in a file, killed at the end at the
// latest.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& output)
      : output_(output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status after at most `limit`, or no value when it had to be killed.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }
  void terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
  }
  std::string output() const { return slurp(output_); }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A plain connected socket for what the client class never sends.
class RawSocket {
 public:
  explicit RawSocket(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void write_call(const Call& call) { write(*encode_call(call)); }
  void end_writing() { ::shutdown(fd_, SHUT_WR); }
  // The next reply; no value at the end of the stream or after `limit`.
  std::optional<Reply> read_reply(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto body = reader_.next();
      if (!body) return std::nullopt;
      if (*body) {
        auto reply = decode_reply(**body);
        if (!reply) return std::nullopt;
        return *reply;
      }
      if (!wait_readable(deadline)) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return std::nullopt;
      reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  // True when the server has ended the stream (end of file or reset) within `limit`.
  bool closed_by_peer(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (wait_readable(deadline)) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  FrameReader reader_;
};

// Answers the test selectors and records the connection's life:
//   "echo" its first argument; "hold" keeps the responder; "release" answers "quick" and then
//   every held call with its own first argument; "twice" answers twice; "record" notes its
//   argument; "log" answers every noted argument joined by commas; "close" ends the connection.
class RecordingHandler : public ServerHandler {
 public:
  void accepted(const std::shared_ptr<Connection>& c) override {
    std::lock_guard lock(mutex_);
    ++accepted_;
    last_ = c;
    changed_.notify_all();
  }
  void call(const std::shared_ptr<Connection>& c, Call call, Responder responder) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    const std::string first = call.args.empty() || !call.args[0] ? "" : *call.args[0];
    if (call.sel == "echo") {
      lock.unlock();
      responder.send(call.args.empty() || !call.args[0] ? Value{} : Value{first});
    } else if (call.sel == "hold") {
      held_.emplace_back(first, responder);
      changed_.notify_all();
    } else if (call.sel == "release") {
      auto held = std::move(held_);
      held_.clear();
      lock.unlock();
      responder.send(Value{std::string("quick")});
      for (auto& [text, r] : held) r.send(Value{text});
    } else if (call.sel == "twice") {
      lock.unlock();
      int sent = int{responder.send(Value{true})} + int{responder.send(Value{false})};
      lock.lock();
      sent_twice_ = sent;
    } else if (call.sel == "record") {
      log_ += (log_.empty() ? "" : ",") + first;
    } else if (call.sel == "log") {
      std::string text = log_;
      lock.unlock();
      responder.send(Value{text});
    } else if (call.sel == "close") {
      lock.unlock();
      c->invalidate();
    }
  }
  void invalidated(const std::shared_ptr<Connection>&) override {
    std::lock_guard lock(mutex_);
    ++invalidated_;
    changed_.notify_all();
  }
  void refused(const PeerCredentials& peer, Refusal why) override {
    std::lock_guard lock(mutex_);
    if (why == Refusal::too_many) {
      ++too_many_;
      changed_.notify_all();
      return;
    }
    refused_.push_back(peer.uid);
    changed_.notify_all();
  }

  // Waits until `done` holds under the handler's lock, for at most 10 s.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, done);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int accepted_ = 0;
  int calls_ = 0;
  int invalidated_ = 0;
  int sent_twice_ = 0;
  std::vector<uid_t> refused_;
  int too_many_ = 0;
  std::vector<std::pair<std::string, Responder>> held_;
  std::string log_;
  std::shared_ptr<Connection> last_;
};

}  // namespace zyvra::ipc::testing
