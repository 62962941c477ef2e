// The load of bench/tun/run; not a test.
//   tun_bench_load server IP PORT              answers "<n>\n" with n bytes, then closes;
//                                             takes "+<n>\n" and n bytes, answers "<n>\n"
//   tun_bench_load client HOST PORT MIB ROUNDS CONNS WORKERS
//   tun_bench_load hold HOST PORT N           opens N idle connections, prints "open <n>" and
//                                             keeps them until standard input ends
// The client resolves HOST through the system (in the tun's namespace that is the core's DNS on
// the tun), then prints "throughput <MiB/s>" (median of ROUNDS downloads of MIB), "upload
// <MiB/s>" (the same the other way) and "rate <connections/s>" (CONNS one-byte exchanges,
// WORKERS at a time).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool send_all(int s, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(s, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

void serve_one(int c) {
  std::string req;
  char ch;
  while (req.find('\n') == std::string::npos && ::recv(c, &ch, 1, 0) == 1) req += ch;
  std::vector<char> buf(1 << 16, 'b');
  if (!req.empty() && req[0] == '+') {
    std::size_t want = std::strtoull(req.c_str() + 1, nullptr, 10);
    std::size_t got = 0;
    for (ssize_t k; got < want && (k = ::recv(c, buf.data(), buf.size(), 0)) > 0;) {
      got += static_cast<std::size_t>(k);
    }
    std::string reply = std::to_string(got) + "\n";
    send_all(c, reply.data(), reply.size());
    ::close(c);
    return;
  }
  std::size_t n = std::strtoull(req.c_str(), nullptr, 10);
  while (n > 0) {
    std::size_t k = std::min(n, buf.size());
    if (!send_all(c, buf.data(), k)) break;
    n -= k;
  }
  ::close(c);
}

int server(const char* ip, int port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(serve_one, c).detach();
  }
}

int connect_to(const sockaddr_in& a) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Bytes received for one request of n, or -1.
long long fetch(const sockaddr_in& a, std::size_t n) {
  int s = connect_to(a);
  if (s < 0) return -1;
  std::string req = std::to_string(n) + "\n";
  if (!send_all(s, req.data(), req.size())) {
    ::close(s);
    return -1;
  }
  std::vector<char> buf(1 << 16);
  long long got = 0;
  for (ssize_t k; (k = ::recv(s, buf.data(), buf.size(), 0)) > 0;) got += k;
  ::close(s);
  return got;
}

// Sends n bytes; the count the server took, or -1.
long long push(const sockaddr_in& a, std::size_t n) {
  int s = connect_to(a);
  if (s < 0) return -1;
  std::string req = "+" + std::to_string(n) + "\n";
  std::vector<char> buf(1 << 16, 'u');
  bool sent = send_all(s, req.data(), req.size());
  for (std::size_t left = n; sent && left > 0;) {
    std::size_t k = std::min(left, buf.size());
    sent = send_all(s, buf.data(), k);
    left -= k;
  }
  std::string reply;
  char ch;
  while (sent && reply.find('\n') == std::string::npos && ::recv(s, &ch, 1, 0) == 1) reply += ch;
  ::close(s);
  return sent && !reply.empty() ? std::strtoll(reply.c_str(), nullptr, 10) : -1;
}

bool resolve(const char* host, const char* port, sockaddr_in* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, port, &hints, &res) != 0 || res == nullptr) {
    std::fprintf(stderr, "cannot resolve %s\n", host);
    return false;
  }
  *out = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  ::freeaddrinfo(res);
  return true;
}

int client(const char* host, const char* port, int mib, int rounds, int conns, int workers) {
  sockaddr_in a{};
  if (!resolve(host, port, &a)) return 1;

  const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
  // Prints "<label> <median MiB/s>" of ROUNDS transfers; false when one falls short.
  auto measure = [&](const char* label, long long (*transfer)(const sockaddr_in&, std::size_t)) {
    std::vector<double> rates;
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      long long moved = transfer(a, bytes);
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (moved != static_cast<long long>(bytes)) {
        std::fprintf(stderr, "%s %d moved %lld of %zu bytes\n", label, r, moved, bytes);
        return false;
      }
      rates.push_back(static_cast<double>(mib) / secs);
    }
    std::sort(rates.begin(), rates.end());
    std::printf("%s %.1f\n", label, rates[rates.size() / 2]);
    return true;
  };
  if (!measure("throughput", fetch) || !measure("upload", push)) return 1;

  std::atomic<int> next{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      while (next.fetch_add(1) < conns) {
        if (fetch(a, 1) != 1) ++failed;
      }
    });
  }
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) {
    std::fprintf(stderr, "%d of %d connections failed\n", failed.load(), conns);
    return 1;
  }
  std::printf("rate %.0f\n", conns / secs);
  return 0;
}

// Connections that carry nothing, held open until standard input ends.
int hold(const char* host, const char* port, int n) {
  sockaddr_in a{};
  if (!resolve(host, port, &a)) return 1;
  std::vector<int> held;
  for (int i = 0; i < n; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    held.push_back(s);
  }
  std::printf("open %zu\n", held.size());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int s : held) ::close(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "server") return server(argv[2], std::atoi(argv[3]));
  if (argc == 8 && std::string(argv[1]) == "client") {
    return client(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                  std::atoi(argv[7]));
  }
  if (argc == 5 && std::string(argv[1]) == "hold")
    return hold(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: tun_bench_load server IP PORT | client HOST PORT MIB ROUNDS CONNS WORKERS "
               "| hold HOST PORT N\n");
  return 2;
}
