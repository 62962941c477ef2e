#pragma once

// Real peers for the upstream DNS end-to-end tests: unbound serving a local zone over UDP, TCP
// and DNS over TLS on loopback, and our DoH peer in front of it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include "dravik/tests/dns_transport_support.hpp"

extern char** environ;

namespace tarvonic::dns::testing {

// A program started by argument vector with its output in a file; stopped when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& output)
      : output_(output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Whether it is still running.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  std::string output() const {
    std::ifstream in(output_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Whether `text` shows in the output within `bound`, or by the time the program ended.
  bool wait_for_text(std::string_view text, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline && running()) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return output().find(text) != std::string::npos;
  }

  // A line of the output that starts with `prefix`, waited for at most `bound`.
  std::optional<std::string> wait_for_line(std::string_view prefix, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline && running()) {
      std::istringstream lines(output());
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Sends `sig` while it runs.
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Its exit status once it ends within `bound` (-1 when it ended by a signal), else nothing.
  std::optional<int> wait_exit(std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
};

// The program's path when it is installed, looked up in PATH and the system folders.
inline std::optional<std::filesystem::path> find_program(std::string_view name) {
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A loopback port free for both TCP and UDP at the time of asking.
inline std::uint16_t free_port() {
  asio::io_context io;
  for (;;) {
    asio::ip::tcp::acceptor tcp(io,
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = tcp.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::udp::socket udp(io);
    udp.open(asio::ip::udp::v4());
    udp.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
}

// Waits until something accepts TCP connections on the loopback port.
inline bool wait_for_listener(std::uint16_t port, std::chrono::seconds bound) {
  asio::io_context io;
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// unbound on loopback with the zone test.lan. over UDP and TCP on `port` and DNS over TLS on
// `tls_port`. It never recurses: everything outside the zone is refused, and it may send only
// from loopback.
class UnboundPeer {
 public:
  static constexpr std::string_view kZone = "test.lan.";

  UnboundPeer(const std::filesystem::path& program, const std::filesystem::path& dir,
              const TestPki& pki)
      : port_(free_port()), tls_port_(free_port()), log_(dir / "unbound.log") {
    auto conf = dir / "unbound.conf";
    std::ofstream(conf) << "server:\n"
                        << "  username: \"\"\n  chroot: \"\"\n  directory: \"" << dir.string()
                        << "\"\n  pidfile: \"\"\n  do-daemonize: no\n  use-syslog: no\n"
                        << "  logfile: \"" << log_.string() << "\"\n"
                        << "  log-queries: yes\n  verbosity: 1\n  num-threads: 1\n"
                        << "  do-ip6: no\n  port: " << port_ << "\n"
                        << "  interface: 127.0.0.1@" << port_ << "\n"
                        << "  interface: 127.0.0.1@" << tls_port_ << "\n"
                        << "  tls-port: " << tls_port_ << "\n"
                        << "  tls-service-key: \"" << pki.key.string() << "\"\n"
                        << "  tls-service-pem: \"" << pki.cert.string() << "\"\n"
                        << "  outgoing-interface: 127.0.0.1\n"
                        << "  access-control: 127.0.0.0/8 allow\n"
                        << "  module-config: \"iterator\"\n"
                        << "  local-zone: \".\" refuse\n"
                        << "  local-zone: \"" << kZone << "\" static\n"
                        << "  local-data: \"www.test.lan. 300 IN A 192.0.2.80\"\n"
                        << "  local-data: \"www.test.lan. 300 IN AAAA 2001:db8::80\"\n"
                        << "  local-data: \"v6.test.lan. 300 IN AAAA 2001:db8::6\"\n"
                        << big_name_data() << "remote-control:\n  control-enable: no\n";
    child_.emplace(std::vector<std::string>{program.string(), "-d", "-c", conf.string()},
                   dir / "unbound.out");
  }

  // Addresses enough that the answer to big.test.lan. does not fit 512 bytes.
  static constexpr int kBigAddresses = 40;

  // Started and serving both listeners.
  bool ready() {
    return child_->started() && wait_for_listener(port_, std::chrono::seconds(10)) &&
           wait_for_listener(tls_port_, std::chrono::seconds(10));
  }

  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }

  // Queries unbound has logged for `name` ("www.test.lan.").
  std::size_t queries_for(std::string_view name) const {
    std::ifstream in(log_);
    std::size_t n = 0;
    std::string needle = " " + std::string(name) + " ";
    for (std::string line; std::getline(in, line);) {
      if (line.find("info: 127.0.0.1") != std::string::npos &&
          line.find(needle) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  std::string diagnostics() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return child_->output() + ss.str();
  }

 private:
  static std::string big_name_data() {
    std::string out;
    for (int i = 1; i <= kBigAddresses; ++i) {
      out += "  local-data: \"big.test.lan. 300 IN A 192.0.2." + std::to_string(i) + "\"\n";
    }
    return out;
  }

  std::uint16_t port_;
  std::uint16_t tls_port_;
  std::filesystem::path log_;
  std::optional<Child> child_;
};

// Our DoH peer: HTTPS on a port of its choosing, forwarding to unbound over TCP.
class DohPeer {
 public:
  DohPeer(const std::filesystem::path& script, const std::filesystem::path& dir, const TestPki& pki,
          std::uint16_t upstream_port)
      : child_({"python3", script.string(), "--cert", pki.cert.string(), "--key", pki.key.string(),
                "--upstream-port", std::to_string(upstream_port)},
               dir / "doh.out") {
    if (auto line = child_.wait_for_line("listening ", std::chrono::seconds(10))) {
      port_ = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
    }
  }

  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string output() const { return child_.output(); }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

}  // namespace tarvonic::dns::testing
