/*
 * Sets up a small network for tests: an application namespace and a server namespace joined by a
 * veth pair, with TCP and UDP services whose bulk payloads are compared by digest. Setup runs `ip`
 * as child processes, while setns moves single threads, so the test's main thread stays outside
 * unless it enters itself. The order is two Netns objects, then join_app_and_servers, then
 * Servers, because the servers bind an address that exists only after the join. Accept and echo
 * loops poll a shared stop flag every 100 ms, and destructors join the threads.
 */
#pragma once

// Network namespaces made by a test (root only): named ones for programs started with
// `ip netns exec`, and threads of this process moved into them, for the core's runtime, servers
// and clients of the test. Everything is removed again when the objects go.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "context/workers.hpp"
#include "tun_test_support.hpp"

namespace tarvonic::testing {

// Folds a command that could not be run and one that ended without success into a single false.
// The error text is dropped.
inline bool run_ok(const std::vector<std::string>& argv) {
  auto r = common::run_process(argv, std::chrono::seconds(20));
  return r && r->success();
}

// A named network namespace with its loopback up; its own resolver file when one is given.
class Netns {
 public:
  // Failure does not throw, so callers check ok(). Loopback starts out down in a new namespace,
  // and it is brought up only if the namespace was made.
  explicit Netns(std::string name) : name_(std::move(name)) {
    ok_ = run_ok({"ip", "netns", "add", name_}) && exec_ok({"ip", "link", "set", "lo", "up"});
  }
  // Deleting removes the name. The kernel keeps the namespace itself while threads or processes
  // are still in it.
  ~Netns() {
    run_ok({"ip", "netns", "del", name_});
    if (!etc_.empty()) {
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(etc_, ec);
    }
  }
  // A copy would delete the same namespace by name when it goes, under the feet of the original.
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // `ip netns exec` puts this file in place of /etc/resolv.conf for the programs it runs.
  void set_resolver(const std::string& server) {
    // Has to be written before the program is started, as the file is put in place at exec time.
    // Threads that use enter() change only their network and still see the host's resolver file. A
    // non-empty etc_ also tells the destructor to clean up.
    etc_ = std::filesystem::path("/etc/netns") / name_;
    std::filesystem::create_directories(etc_);
    std::ofstream(etc_ / "resolv.conf") << "nameserver " << server << "\noptions timeout:2\n";
  }

  // {"ip", "link"} becomes {"ip", "netns", "exec", name, "ip", "link"}, an argument list with no
  // shell in between, so nothing needs quoting.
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
    // `ip netns add` leaves a handle at this path. setns affects sockets opened afterwards, while
    // existing ones stay in their old namespace. The descriptor can be closed at once, since
    // membership does not depend on it.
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
  // ns is captured by reference and must live until the thread has entered. If entering fails,
  // body is not run and nothing is reported.
  return std::thread([&ns, body = std::move(body)] {
    if (ns.enter()) body();
  });
}

// The command's runtime (worker contexts of one thread each) with every thread in one namespace,
// so every socket the core opens is there.
class NetnsRuntime {
 public:
  NetnsRuntime(const Netns& ns, unsigned workers) : contexts_(workers) {
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      // The thread enters before it runs its context, so handlers on that context open their
      // sockets inside the namespace. ns is held by reference and must outlive this step.
      threads_.emplace_back([this, &ns, i] {
        if (!ns.enter()) {
          ADD_FAILURE() << "a worker cannot enter the namespace " << ns.name();
          return;
        }
        contexts_[i].run();
      });
    }
  }
  ~NetnsRuntime() { stop(); }
  NetnsRuntime(const NetnsRuntime&) = delete;
  NetnsRuntime& operator=(const NetnsRuntime&) = delete;
  // The contexts are told to stop first, or the joins would wait on running loops. The joinable
  // check lets the destructor call this again after an explicit stop.
  void stop() {
    contexts_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  boost::asio::io_context& io() { return contexts_[0]; }

 private:
  WorkerContexts contexts_;
  std::vector<std::thread> threads_;
};

// A unique name for this test's namespaces.
inline std::string netns_name(const std::string& role) {
  // Role "app" in process 4321 gives "tvapp4321". The process id keeps parallel test processes
  // apart, but within one process a role can be used for only one live namespace.
  return "tv" + role + std::to_string(::getpid());
}

inline constexpr const char* kServerIp = "10.99.0.2";
inline constexpr std::size_t kHttpBytes = 16u << 20;
inline constexpr std::size_t kBulkBytes = 16u << 20;

// The application's namespace (10.99.0.1, DNS at 6.6.6.6) and the servers' (10.99.0.2) joined by a
// veth pair.
inline bool join_app_and_servers(Netns& app, const Netns& srv) {
  if (!app.ok() || !srv.ok()) return false;
  // One command makes both ends and puts vs straight into the server namespace. The /24 on both
  // sides gives a direct route between them, and no default route is added. The chain stops at the
  // first failure.
  bool ok = app.exec_ok({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vs", "netns",
                         srv.name()}) &&
            app.exec_ok({"ip", "addr", "add", "10.99.0.1/24", "dev", "va"}) &&
            app.exec_ok({"ip", "link", "set", "va", "up"}) &&
            srv.exec_ok({"ip", "addr", "add", "10.99.0.2/24", "dev", "vs"}) &&
            srv.exec_ok({"ip", "link", "set", "vs", "up"});
  app.set_resolver("6.6.6.6");
  return ok;
}

inline void set_timeouts(int s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bool send_all(int s, const std::uint8_t* p, std::size_t n) {
  // send may take fewer bytes than asked, so the pointer and the count move by what was taken.
  // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
  // process.
  while (n > 0) {
    ssize_t k = ::send(s, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

inline bool send_pattern(int s, std::uint64_t seed, std::size_t n) {
  Pattern pat(seed);
  std::vector<std::uint8_t> buf(65536);
  while (n > 0) {
    // For n = 100000 the blocks are 65536 and 34464 bytes. The pattern runs on across blocks, so a
    // receiver needs just the seed and the length to check it.
    std::size_t k = std::min(n, buf.size());
    pat.fill(std::span(buf).first(k));
    if (!send_all(s, buf.data(), k)) return false;
    n -= k;
  }
  return true;
}

inline int listen_on(int type, std::uint16_t port) {
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, kServerIp, &a.sin_addr);
  // Fails unless kServerIp is already set on an interface of the calling thread's namespace.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (type == SOCK_STREAM) ::listen(s, 16);
  return s;
}

// Waits for a connection, at most until `stop`.
inline int accept_until(int l, const std::atomic<bool>& stop) {
  while (!stop) {
    // A short poll instead of a blocking accept, so that stop is noticed within about 100 ms.
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) return ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

inline constexpr std::size_t kPushBytes = 1u << 20;

// The server namespace: HTTP on 8080 (GET /big, POST /upload answers the body's digest), a
// two-way bulk port 9000, a UDP echo on 7007 and on 9100 a push of kPushBytes to every client at
// once.
struct Servers {
  std::atomic<bool> stop{false};
  // Holds the digest of the received bytes, not their count. It stays zero until the bulk client's
  // stream has ended.
  std::atomic<std::uint64_t> bulk_received{0};
  std::vector<std::thread> threads;
  // Every datagram the echo got, as it got it.
  std::mutex udp_mutex;
  // Guarded by udp_mutex, which a test must also hold while the echo thread runs.
  std::vector<std::string> udp_seen;

  // Threads start in the body, after the members they use are built. The constructor does not wait
  // for the ports to be open.
  explicit Servers(const Netns& ns) {
    threads.push_back(testing::thread_in(ns, [this] { http(); }));
    threads.push_back(testing::thread_in(ns, [this] { bulk(); }));
    threads.push_back(testing::thread_in(ns, [this] { udp_echo(); }));
    threads.push_back(testing::thread_in(ns, [this] { push(); }));
  }
  // A connection in progress is finished first, so this can last until its socket timeouts expire.
  ~Servers() {
    stop = true;
    for (auto& t : threads) t.join();
  }

  void push() {
    int l = listen_on(SOCK_STREAM, 9100);
    std::vector<std::thread> clients;
    while (!stop) {
      int c = accept_until(l, stop);
      if (c < 0) continue;
      // A thread per client lets the pushes overlap. The descriptor is captured by value because c
      // changes with the next accept.
      clients.emplace_back([c] {
        set_timeouts(c, 60);
        send_pattern(c, 51, kPushBytes);
        ::shutdown(c, SHUT_WR);
        // Reads until the client closes. Closing with unread input would send a reset, which could
        // destroy pushed data still on its way.
        char ch;
        while (::recv(c, &ch, 1, 0) > 0) {
        }
        ::close(c);
      });
    }
    for (auto& t : clients) t.join();
    ::close(l);
  }

  void http() {
    int l = listen_on(SOCK_STREAM, 8080);
    while (!stop) {
      int c = accept_until(l, stop);
      if (c < 0) continue;
      set_timeouts(c, 30);
      // The head is read byte by byte so that nothing of a request body is consumed before the
      // upload branch reads it. Connections are served one after another.
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head += ch;
      if (head.rfind("GET /big", 0) == 0) {
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kHttpBytes) +
                        "\r\nConnection: close\r\n\r\n";
        send_all(c, reinterpret_cast<const std::uint8_t*>(h.data()), h.size());
        send_pattern(c, 21, kHttpBytes);
      } else if (head.rfind("POST /upload", 0) == 0) {
        auto at = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return. Without
        // the header the length is 0 and the answer is the digest of no bytes.
        std::size_t len = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        Digest d;
        std::vector<std::uint8_t> buf(65536);
        while (len > 0) {
          // Asking for no more than len keeps the loop from waiting for bytes beyond the body,
          // since the client holds the connection open for the answer.
          ssize_t n = ::recv(c, buf.data(), std::min(len, buf.size()), 0);
          if (n <= 0) break;
          d.add(std::span(buf).first(static_cast<std::size_t>(n)));
          len -= static_cast<std::size_t>(n);
        }
        std::string body = std::to_string(d.h);
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
        send_all(c, reinterpret_cast<const std::uint8_t*>(h.data()), h.size());
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, &ch, 1, 0) > 0) {
      }
      ::close(c);
    }
    ::close(l);
  }

  void bulk() {
    int l = listen_on(SOCK_STREAM, 9000);
    // One connection is served in the object's lifetime, then the port is closed. A negative
    // descriptor is what a stop without a client gives.
    int c = accept_until(l, stop);
    if (c >= 0) {
      set_timeouts(c, 60);
      // Sending on its own thread keeps this side reading, so a client that writes everything
      // before it reads cannot block both ends.
      std::thread sender([c] {
        send_pattern(c, 31, kBulkBytes);
        ::shutdown(c, SHUT_WR);
      });
      Digest d;
      std::vector<std::uint8_t> buf(65536);
      // The end of the stream is the client's half-close, not a byte count. A client that keeps
      // its side open holds the loop until the 60 s timeout.
      for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) {
        d.add(std::span(buf).first(static_cast<std::size_t>(n)));
      }
      bulk_received = d.h;
      sender.join();
      ::close(c);
    }
    ::close(l);
  }

  void udp_echo() {
    int s = listen_on(SOCK_DGRAM, 7007);
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Empty datagrams are neither recorded nor echoed.
      if (n <= 0) continue;
      {
        std::lock_guard lock(udp_mutex);
        // Recorded before the reply goes out, so a client that has its echo can already find the
        // datagram in udp_seen.
        udp_seen.emplace_back(buf.begin(), buf.begin() + n);
      }
      ::sendto(s, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               len);
    }
    ::close(s);
  }
};

inline std::uint64_t file_digest(const std::string& path, std::size_t* size) {
  std::ifstream in(path, std::ios::binary);
  Digest d;
  std::vector<char> buf(65536);
  *size = 0;
  // The last short block makes read fail, but gcount still tells how much arrived: 100000 bytes
  // come as 65536 and then 34464. A file that cannot be opened gives size 0 and the digest of no
  // bytes.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    auto n = static_cast<std::size_t>(in.gcount());
    d.add(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
    *size += n;
  }
  return d.h;
}

}  // namespace tarvonic::testing
