// Load through a local proxy to an origin of its own, for bench/proxy/run; not a test.
//
//   proxy_load throughput socks5|http|direct PROXY_PORT SECONDS STREAMS
//   proxy_load cps        socks5|http PROXY_PORT SECONDS CLIENTS
//   proxy_load idle       socks5|http PROXY_PORT SECONDS TUNNELS
//   proxy_load ttfb       socks5|http PROXY_PORT SECONDS CLIENTS
//
// Each load thread has an origin of its own on 127.0.0.1, which answers "GET /N" with N bytes
// and a close. "throughput" prints MiB/s over STREAMS connections fetching large bodies, and
// with "direct" the same straight from the origin (the port is ignored), as a reference; "cps"
// prints connections per second of CLIENTS loops, each opening a connection for one short
// request, and the number of connections made; "ttfb" runs the same loops and prints the time
// from the start of each connect to the first byte of its answer, in microseconds: the median,
// the 99th percentile and the number of connections; "idle" opens TUNNELS tunnels to the origin
// (SOCKS5 CONNECT, or HTTP CONNECT), prints "ready N" once they are all up and holds them, idle,
// for SECONDS. Everything stops when SECONDS have passed.

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kLargeBody = std::size_t{1} << 30;
constexpr std::size_t kSmallBody = 64;
constexpr std::size_t kChunk = 64 * 1024;

std::atomic<bool> stopping{false};
std::atomic<std::uint64_t> exchanges_done{0};
std::atomic<std::uint64_t> failures{0};

asio::awaitable<void> serve_one(tcp::socket socket) {
  asio::streambuf head;
  auto [ec, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", kAwait);
  if (ec) co_return;
  std::string line(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
  std::size_t size = kSmallBody;
  if (auto slash = line.find(" /"); slash != std::string::npos) {
    size = std::strtoull(line.c_str() + slash + 2, nullptr, 10);
  }
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                      "\r\nConnection: close\r\n\r\n";
  if (auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply), kAwait); wec) {
    co_return;
  }
  std::vector<char> chunk(kChunk, 'x');
  while (size > 0 && !stopping) {
    const std::size_t part = std::min(size, chunk.size());
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(chunk.data(), part), kAwait);
    if (wec) co_return;
    size -= part;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Wait for the proxy to close its side, so the close starts there.
  char sink[256];
  while (!ignored) {
    auto [rec, rn] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
    ignored = rec;
  }
}

asio::awaitable<void> origin(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve_one(std::move(socket)), asio::detached);
  }
}

// Connects to the proxy; for SOCKS5, and for HTTP when `http_connect`, opens a tunnel to the
// origin through it. Proxy port 0 is no proxy: the connection goes to the origin itself.
asio::awaitable<bool> open_tunnel(tcp::socket& s, bool socks, bool http_connect,
                                  std::uint16_t proxy, std::uint16_t origin_port) {
  const auto lo = asio::ip::make_address_v4("127.0.0.1");
  if (auto [ec] = co_await s.async_connect({lo, proxy == 0 ? origin_port : proxy}, kAwait); ec) {
    co_return false;
  }
  s.set_option(tcp::no_delay(true));
  if (proxy == 0) co_return true;
  if (socks) {
    // No-auth greeting, then CONNECT 127.0.0.1:origin; both answers are read below.
    const std::uint8_t hello[] = {5, 1, 0};
    const std::uint8_t connect[] = {5,
                                    1,
                                    0,
                                    1,
                                    127,
                                    0,
                                    0,
                                    1,
                                    static_cast<std::uint8_t>(origin_port >> 8),
                                    static_cast<std::uint8_t>(origin_port & 0xff)};
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(hello), kAwait); ec) {
      co_return false;
    }
    std::uint8_t choice[2];
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(choice), kAwait);
        ec || choice[1] != 0) {
      co_return false;
    }
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(connect), kAwait); ec) {
      co_return false;
    }
    std::uint8_t reply[10];
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(reply), kAwait);
        ec || reply[1] != 0 || reply[3] != 1) {
      co_return false;
    }
  } else if (http_connect) {
    const std::string authority = "127.0.0.1:" + std::to_string(origin_port);
    const std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), kAwait); ec) {
      co_return false;
    }
    asio::streambuf head;
    auto [ec, n] = co_await asio::async_read_until(s, head, "\r\n\r\n", kAwait);
    if (ec) co_return false;
    std::string status(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
    // A CONNECT answer carries no body, so nothing past the head is buffered.
    if (status.find(" 200") == std::string::npos || head.size() != n) co_return false;
  }
  co_return true;
}

// What one thread's flows received; each thread counts on a line of its own. The times to the
// first byte are only touched by the thread itself.
struct alignas(64) Received {
  std::atomic<std::uint64_t> bytes{0};
  std::vector<double> first_byte_us;
};

// Opens a connection through the proxy and asks the origin for `size` bytes.
asio::awaitable<bool> request(bool socks, std::uint16_t proxy, std::uint16_t origin_port,
                              std::size_t size, Received& received) {
  tcp::socket s(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  if (!co_await open_tunnel(s, socks, false, proxy, origin_port)) co_return false;
  const std::string path = "/" + std::to_string(size);
  const std::string authority = "127.0.0.1:" + std::to_string(origin_port);
  std::string req;
  if (socks) {
    req = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
  } else {
    req = "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority +
          "\r\nConnection: close\r\n\r\n";
  }
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), kAwait); ec) {
    co_return false;
  }
  std::vector<char> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    if (total == 0 && n > 0 && size == kSmallBody) {
      received.first_byte_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    total += n;
    received.bytes.fetch_add(n, std::memory_order_relaxed);
    if (ec) break;
  }
  co_return total > size;
}

asio::awaitable<void> stream_loop(bool socks, std::uint16_t proxy, std::uint16_t origin_port,
                                  Received& received) {
  while (!stopping) co_await request(socks, proxy, origin_port, kLargeBody, received);
}

asio::awaitable<void> cps_loop(bool socks, std::uint16_t proxy, std::uint16_t origin_port,
                               Received& received) {
  while (!stopping) {
    const bool ok = co_await request(socks, proxy, origin_port, kSmallBody, received);
    if (stopping) break;
    (ok ? exchanges_done : failures) += 1;
  }
}

std::atomic<int> tunnels_open{0};

// Holds one idle tunnel until the run ends.
asio::awaitable<void> hold_tunnel(bool socks, std::uint16_t proxy, std::uint16_t origin_port,
                                  int total) {
  auto s = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  if (!co_await open_tunnel(*s, socks, true, proxy, origin_port)) {
    failures += 1;
    co_return;
  }
  if (tunnels_open.fetch_add(1) + 1 == total) {
    std::printf("ready %d\n", total);
    std::fflush(stdout);
  }
  char sink[16];
  co_await s->async_read_some(asio::buffer(sink), kAwait);
}

// One thread with its own context and its own origin, and the flows dealt to it: a flow's
// client and origin sockets complete on one thread, and no two threads share a queue, so more
// flows can use more cores.
struct Group {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  Received received;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s throughput|cps|ttfb|idle socks5|http PROXY_PORT SECONDS N\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  // "direct" asks the origin as a SOCKS5 client does through its tunnel, with no proxy between.
  const bool direct = std::string(argv[2]) == "direct";
  const bool socks = direct || std::string(argv[2]) == "socks5";
  const auto proxy = direct ? std::uint16_t{0} : static_cast<std::uint16_t>(std::atoi(argv[3]));
  const auto seconds = std::chrono::seconds(std::atoi(argv[4]));
  const int n = std::max(1, std::atoi(argv[5]));

  // Enough threads that the load, not this program, is what a proxy's figure measures: one per
  // stream, one per four connecting clients (two threads held 32 clients to half of what
  // the proxies take); idle tunnels need little.
  const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  int threads_wanted = 2;
  if (mode == "throughput") threads_wanted = std::clamp(n, 1, cores);
  if (mode == "cps") threads_wanted = std::clamp(n / 4, 2, cores);
  if (mode == "ttfb") threads_wanted = std::clamp(n, 1, cores);
  std::vector<std::unique_ptr<Group>> groups;
  for (int g = 0; g < threads_wanted; ++g) {
    groups.push_back(std::make_unique<Group>());
    asio::co_spawn(groups.back()->io, origin(groups.back()->acceptor), asio::detached);
  }
  for (int i = 0; i < n; ++i) {
    auto& group = *groups[static_cast<std::size_t>(i % threads_wanted)];
    const auto origin_port = group.acceptor.local_endpoint().port();
    if (mode == "throughput") {
      asio::co_spawn(group.io, stream_loop(socks, proxy, origin_port, group.received),
                     asio::detached);
    } else if (mode == "idle") {
      asio::co_spawn(group.io, hold_tunnel(socks, proxy, origin_port, n), asio::detached);
    } else {
      asio::co_spawn(group.io, cps_loop(socks, proxy, origin_port, group.received), asio::detached);
    }
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& group : groups)
    threads.emplace_back([&io = group->io, seconds] { io.run_for(seconds); });
  for (auto& t : threads) t.join();
  stopping = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (mode == "throughput") {
    std::uint64_t bytes = 0;
    for (const auto& group : groups) bytes += group->received.bytes.load();
    std::printf("%.1f\n", static_cast<double>(bytes) / (1 << 20) / elapsed);
  } else if (mode == "idle") {
    if (tunnels_open < n) {
      std::fprintf(stderr, "%d of %d tunnels opened\n", tunnels_open.load(), n);
      return 1;
    }
  } else if (mode == "ttfb") {
    std::vector<double> all;
    for (const auto& group : groups) {
      all.insert(all.end(), group->received.first_byte_us.begin(),
                 group->received.first_byte_us.end());
    }
    if (all.empty()) {
      std::fprintf(stderr, "no connection got an answer\n");
      return 1;
    }
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
    std::printf("%.0f %.0f %zu\n", at(0.5), at(0.99), all.size());
  } else {
    std::printf("%.1f %llu\n", static_cast<double>(exchanges_done.load()) / elapsed,
                (unsigned long long)exchanges_done.load());
    if (failures > 0) std::fprintf(stderr, "%llu failed\n", (unsigned long long)failures.load());
  }
  return 0;
}
