// Downloads MIB MiB on each of FLOWS connections at once from a loopback source of its own
// through each SOCKS5 proxy, ROUNDS times, alternating between the proxies, and prints
// "PORT MIB_PER_SECOND MIN-MAX" (the median of the rounds, all flows together) per proxy:
// trojan_bench_load MIB ROUNDS FLOWS PORT...

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kMiB = 1 << 20;
// No read or write waits longer; a stalled proxy fails the run instead of hanging it.
constexpr timeval kIoTimeout{.tv_sec = 30, .tv_usec = 0};

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {
    if (fd_ < 0) die("socket");
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

Fd tcp_socket() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &kIoTimeout, sizeof kIoTimeout);
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &kIoTimeout, sizeof kIoTimeout);
  return s;
}

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) die("send failed or timed out");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) die("connection ended early or timed out");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// Sends `bytes` to every client that connects, then closes.
class Source {
 public:
  explicit Source(std::size_t bytes) : bytes_(bytes), listener_(tcp_socket()) {
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      die("source listener");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Source() {
    // Wakes the accept with an error.
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // A thread per connection, so that flows through a proxy are served at once.
  void serve() {
    std::vector<std::thread> senders;
    while (true) {
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && errno == EINTR) continue;
      if (c < 0) break;
      senders.emplace_back([this, c] { send_to(Fd(c)); });
    }
    for (auto& t : senders) t.join();
  }
  void send_to(Fd client) {
    std::vector<std::uint8_t> chunk(kMiB, 0x5a);
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &kIoTimeout, sizeof kIoTimeout);
    for (std::size_t left = bytes_; left > 0;) {
      std::size_t n = std::min(left, chunk.size());
      ssize_t w = ::send(client.get(), chunk.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      left -= static_cast<std::size_t>(w);
    }
  }

  std::size_t bytes_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One download of `bytes` from the source through the SOCKS5 proxy; the seconds it took from
// the connect to the proxy until the last byte.
double download(std::uint16_t proxy, std::uint16_t target, std::size_t bytes) {
  const auto start = std::chrono::steady_clock::now();
  Fd s = tcp_socket();
  auto addr = loopback(proxy);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die("connect to proxy port " + std::to_string(proxy));
  }
  // Greeting and request one after the other: trojan's client reads the greeting alone.
  const std::uint8_t greeting[] = {5, 1, 0};
  const std::uint8_t request[] = {
      5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(target >> 8), std::uint8_t(target & 0xff)};
  std::uint8_t reply[4];
  write_all(s.get(), greeting, sizeof greeting);
  read_exact(s.get(), reply, 2);
  if (reply[1] != 0) die("proxy wants authentication");
  write_all(s.get(), request, sizeof request);
  read_exact(s.get(), reply, 4);
  if (reply[1] != 0) die("proxy refused the connect");
  // The bound address: IPv4, IPv6 or a name, then the port.
  std::uint8_t bound[258];
  std::size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
  if (rest == 0) {
    read_exact(s.get(), bound, 1);
    rest = bound[0] + 2u;
  }
  read_exact(s.get(), bound, rest);
  std::vector<std::uint8_t> buf(kMiB);
  for (std::size_t left = bytes; left > 0;) {
    ssize_t r = ::recv(s.get(), buf.data(), std::min(left, buf.size()), 0);
    if (r <= 0) die("download ended early or timed out");
    left -= static_cast<std::size_t>(r);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// FLOWS downloads at once; MiB per second over all of them, until the last ends.
double downloads(std::uint16_t proxy, std::uint16_t target, std::size_t mib, int flows) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::vector<std::string> failures(static_cast<std::size_t>(flows));
  for (int f = 0; f < flows; ++f) {
    threads.emplace_back([&, f] {
      try {
        download(proxy, target, mib * kMiB);
      } catch (const std::exception& e) {
        failures[static_cast<std::size_t>(f)] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) {
    if (!f.empty()) die(f);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(mib) * flows / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s MIB ROUNDS FLOWS PORT...\n", argv[0]);
    return 2;
  }
  const std::size_t mib = std::max(1, std::atoi(argv[1]));
  const int rounds = std::max(1, std::atoi(argv[2]));
  const int flows = std::max(1, std::atoi(argv[3]));
  std::vector<std::uint16_t> proxies;
  for (int i = 4; i < argc; ++i) proxies.push_back(static_cast<std::uint16_t>(std::atoi(argv[i])));
  try {
    Source source(mib * kMiB);
    std::vector<std::vector<double>> rates(proxies.size());
    // A download through each warms it up and is not counted; then every other round goes in
    // the reverse order, so that no proxy always runs first.
    for (auto port : proxies) downloads(port, source.port(), mib, flows);
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < proxies.size(); ++i) {
        const std::size_t p = round % 2 == 0 ? i : proxies.size() - 1 - i;
        rates[p].push_back(downloads(proxies[p], source.port(), mib, flows));
      }
    }
    // The port, the median rate and the lowest and highest.
    for (std::size_t p = 0; p < proxies.size(); ++p) {
      auto& r = rates[p];
      std::sort(r.begin(), r.end());
      std::printf("%u %.1f %.1f-%.1f\n", proxies[p], r[r.size() / 2], r.front(), r.back());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trojan_bench_load: %s\n", e.what());
    return 1;
  }
  return 0;
}
