#pragma once

// Shared pieces of the QUIC tests: the relay and HTTP target peers, a runner for coroutines on
// a multi-threaded runtime, a lossy reordering UDP forwarder, and small HTTP and SHA-256 helpers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dravik-tracing/tests/child_process.hpp"
#include "outbound/outbound.hpp"
#include "peer_process.hpp"

namespace tarvonic::testing::quic {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarvonic::testing::TempDir;

inline std::string quic_peer_path(const std::string& name) {
  return std::string(TARVONIC_BIN_DIR) + "/quic_" + name;
}

inline bool quic_peers_built() {
  return std::filesystem::exists(quic_peer_path("relay")) &&
         std::filesystem::exists(quic_peer_path("httpd"));
}

// The lines a peer program writes to its output file.
class PeerOutput {
 public:
  explicit PeerOutput(std::string path) : path_(std::move(path)) {}

  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

  // Waits until `count(needle)` reaches `at_least`, up to `limit`.
  bool wait_count(const std::string& needle, std::size_t at_least,
                  std::chrono::milliseconds limit = 5s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (count(needle) < at_least) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The rest of the first line that begins with `prefix`, waiting up to `limit` for it.
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds limit = 10s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& line : lines()) {
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  std::string path_;
};

inline std::uint16_t port_of(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// The relay (UDP) and HTTP target (TCP) on loopback, with the relay's CA in `dir`.
struct QuicPeers {
  static constexpr const char* kPassword = "quic-test-secret";
  static constexpr const char* kServerName = "relay.test";

  explicit QuicPeers(const std::string& dir, std::uint16_t port = 0)
      : ca_path(dir + "/ca.pem"),
        control_path(dir + "/relay.control"),
        relay_process(
            {quic_peer_path("relay"), "-password", kPassword, "-name", kServerName, "-ca-out",
             ca_path, "-control", control_path, "-listen", "127.0.0.1:" + std::to_string(port)},
            dir + "/relay.log"),
        relay(dir + "/relay.log"),
        httpd_process({quic_peer_path("httpd"), "-listen", "127.0.0.1:0"}, dir + "/httpd.log"),
        httpd(dir + "/httpd.log") {
    if (auto a = relay.wait_line("ready ")) relay_port = port_of(*a);
    if (auto a = httpd.wait_line("ready ")) http_port = port_of(*a);
  }
  bool ready() const { return relay_port != 0 && http_port != 0; }
  std::string ca_pem() const {
    std::ifstream in(ca_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The relay closes every connection it has open.
  void close_relay_connections() const { std::ofstream(control_path) << "close\n"; }

  std::string ca_path;
  std::string control_path;
  tx::PeerProcess relay_process;
  PeerOutput relay;
  tx::PeerProcess httpd_process;
  PeerOutput httpd;
  std::uint16_t relay_port = 0;
  std::uint16_t http_port = 0;
};

// Starts the peers in a folder of the test's own; skips when they were not built.
class QuicPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quic_peers_built()) GTEST_SKIP() << "the QUIC test peers were not built (no go)";
    peers_.emplace(dir_.path().string());
    ASSERT_TRUE(peers_->ready()) << "relay or HTTP target did not start";
  }
  TempDir dir_;
  std::optional<QuicPeers> peers_;
};

// Runs `op` on a runtime of `threads` threads until it and everything it left behind are done,
// at most `limit`. `drained` tells whether the runtime ran out of work (nothing leaked).
template <class T>
std::optional<T> run_quic(asio::awaitable<T> op, int threads = 1, std::chrono::seconds limit = 60s,
                          bool* drained = nullptr) {
  asio::io_context io(threads);
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) workers.emplace_back([&] { io.run_for(limit); });
  io.run_for(limit);
  for (auto& w : workers) w.join();
  if (drained) *drained = io.stopped();
  return out;
}

inline std::string sha256_hex(std::span<const std::uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Reads until the peer ends the stream.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(outbound::ProxyStream& s) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

struct HttpReply {
  std::string head;
  std::vector<std::uint8_t> body;
  std::string header(const std::string& name) const {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

inline HttpReply parse_http(const std::vector<std::uint8_t>& raw) {
  std::string text(raw.begin(), raw.end());
  HttpReply reply;
  auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) {
    reply.head = text;
    return reply;
  }
  reply.head = text.substr(0, end);
  reply.body.assign(raw.begin() + static_cast<std::ptrdiff_t>(end + 4), raw.end());
  return reply;
}

// One HTTP/1.1 exchange over a stream that already carries its request header; the request
// asks the server to close, so the reply ends with the stream.
inline asio::awaitable<Result<HttpReply>> http_exchange(outbound::ProxyStream& s,
                                                        const std::string& method,
                                                        const std::string& path,
                                                        std::span<const std::uint8_t> body = {}) {
  std::string head = method + " " + path +
                     " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::uint8_t> request(head.begin(), head.end());
  request.insert(request.end(), body.begin(), body.end());
  if (auto w = co_await outbound::write_all(s, request); !w) co_return std::unexpected(w.error());
  if (auto sd = co_await s.shutdown(); !sd) co_return std::unexpected(sd.error());
  auto raw = co_await read_to_end(s);
  if (!raw) co_return std::unexpected(raw.error());
  co_return parse_http(*raw);
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A UDP forwarder on loopback between a client and one upstream that drops and reorders
// datagrams in both directions, from a seeded generator.
class LossyForwarder {
 public:
  LossyForwarder(std::uint16_t upstream_port, double drop, double reorder, std::uint32_t seed)
      : drop_(drop), reorder_(reorder), rng_(seed) {
    front_ = bound_socket();
    back_ = bound_socket();
    sockaddr_in up{};
    up.sin_family = AF_INET;
    up.sin_port = htons(upstream_port);
    up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(back_, reinterpret_cast<sockaddr*>(&up), sizeof up);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&me), &len);
    port_ = ntohs(me.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyForwarder() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  std::uint16_t port() const { return port_; }
  int dropped() const { return dropped_; }
  int reordered() const { return reordered_; }

 private:
  struct Held {
    std::vector<std::uint8_t> data;
    std::chrono::steady_clock::time_point since;
  };

  static int bound_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

  void send_to_client(std::span<const std::uint8_t> d) {
    if (have_client_) {
      ::sendto(front_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client_),
               sizeof client_);
    }
  }
  void send_upstream(std::span<const std::uint8_t> d) { ::send(back_, d.data(), d.size(), 0); }

  // Drops, holds back or passes one datagram; a held one goes out right after the next.
  template <class Send>
  void pass(std::vector<std::uint8_t> d, std::optional<Held>& held, Send send) {
    std::uniform_real_distribution<double> dist(0, 1);
    if (dist(rng_) < drop_) {
      ++dropped_;
      return;
    }
    if (!held && dist(rng_) < reorder_) {
      held = Held{std::move(d), std::chrono::steady_clock::now()};
      ++reordered_;
      return;
    }
    send(d);
    if (held) {
      send(held->data);
      held.reset();
    }
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    std::optional<Held> up_held, down_held;
    auto to_client = [this](std::span<const std::uint8_t> d) { send_to_client(d); };
    auto to_upstream = [this](std::span<const std::uint8_t> d) { send_upstream(d); };
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      ::poll(fds, 2, 5);
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n =
            ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          client_ = from;
          have_client_ = true;
          pass({buf.begin(), buf.begin() + n}, up_held, to_upstream);
        }
      }
      if (fds[1].revents & POLLIN) {
        auto n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0) pass({buf.begin(), buf.begin() + n}, down_held, to_client);
      }
      // A datagram is held back for a few milliseconds at most.
      auto now = std::chrono::steady_clock::now();
      if (up_held && now - up_held->since > 10ms) {
        send_upstream(up_held->data);
        up_held.reset();
      }
      if (down_held && now - down_held->since > 10ms) {
        send_to_client(down_held->data);
        down_held.reset();
      }
    }
  }

  double drop_;
  double reorder_;
  std::mt19937 rng_;
  int front_ = -1;
  int back_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in client_{};
  bool have_client_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::atomic<int> reordered_{0};
  std::thread thread_;
};

}  // namespace tarvonic::testing::quic
