#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"

extern char** environ;

namespace tarvonic::testing::tx {

// A peer program that runs beside a test, started by argument vector with its output sent to a
// file; stopped with SIGTERM (then SIGKILL after two seconds) when the object goes.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& argv, const std::string& output_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { stop(); }

  bool started() const { return pid_.has_value(); }

  // Whether it is still running.
  bool alive() {
    if (!pid_) return false;
    int status = 0;
    if (::waitpid(*pid_, &status, WNOHANG) == *pid_) {
      pid_.reset();
      return false;
    }
    return true;
  }

  void stop() {
    if (!pid_) return;
    ::kill(*pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(*pid_, &status, WNOHANG) == *pid_) {
        pid_.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(*pid_, SIGKILL);
    int status = 0;
    ::waitpid(*pid_, &status, 0);
    pid_.reset();
  }

 private:
  std::optional<pid_t> pid_;
};

// Waits up to `limit` for a file to exist with content; returns the content or nothing.
inline std::optional<std::string> wait_for_file(const std::filesystem::path& path,
                                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > 0 && !ec) {
      std::ifstream in(path);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// A key and self-signed certificate for CN and SAN "relay.test" and IP 127.0.0.1, made with the
// openssl program. Returns false when it could not be made.
inline bool make_test_certificate(const std::string& cert, const std::string& key) {
  auto r = common::run_process(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=relay.test", "-addext",
       "subjectAltName=DNS:relay.test,IP:127.0.0.1"},
      std::chrono::seconds(20));
  return r && r->success();
}

}  // namespace tarvonic::testing::tx
