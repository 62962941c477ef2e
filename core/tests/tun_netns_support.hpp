#pragma once

// Network namespaces made by a test (root only): named ones for programs started with
// `ip netns exec`, and threads of this process moved into them, for the core's runtime, servers
// and clients of the test. Everything is removed again when the objects go.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"

namespace tarvonic::testing {

inline bool run_ok(const std::vector<std::string>& argv) {
  auto r = common::run_process(argv, std::chrono::seconds(20));
  return r && r->success();
}

// A named network namespace with its loopback up; its own resolver file when one is given.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    ok_ = run_ok({"ip", "netns", "add", name_}) && exec_ok({"ip", "link", "set", "lo", "up"});
  }
  ~Netns() {
    run_ok({"ip", "netns", "del", name_});
    if (!etc_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(etc_, ec);
    }
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // `ip netns exec` puts this file in place of /etc/resolv.conf for the programs it runs.
  void set_resolver(const std::string& server) {
    etc_ = std::filesystem::path("/etc/netns") / name_;
    std::filesystem::create_directories(etc_);
    std::ofstream(etc_ / "resolv.conf") << "nameserver " << server << "\noptions timeout:2\n";
  }

  std::vector<std::string> exec_argv(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  bool exec_ok(const std::vector<std::string>& argv) const { return run_ok(exec_argv(argv)); }
  Result<common::ProcessResult> exec(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit) const {
    return common::run_process(exec_argv(argv), limit);
  }

  // Moves the calling thread into the namespace.
  bool enter() const {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
  }

 private:
  std::string name_;
  std::filesystem::path etc_;
  bool ok_ = false;
};

// A thread that runs `body` inside a namespace.
inline std::thread thread_in(const Netns& ns, std::function<void()> body) {
  return std::thread([&ns, body = std::move(body)] {
    if (ns.enter()) body();
  });
}

// A runtime whose threads all live in one namespace, so every socket the core opens is there.
class NetnsRuntime {
 public:
  NetnsRuntime(const Netns& ns, int threads) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, &ns] {
        if (!ns.enter()) return;
        io_.run();
      });
    }
  }
  ~NetnsRuntime() { stop(); }
  void stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A unique name for this test's namespaces.
inline std::string netns_name(const std::string& role) {
  return "tv" + role + std::to_string(::getpid());
}

}  // namespace tarvonic::testing
