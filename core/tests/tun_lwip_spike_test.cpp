// Proves the stack road before anything is built on it: Debian's lwIP (NO_SYS=0, its own timer
// thread) terminates a kernel TCP connection to a foreign address that arrives through a real tun
// device in a network namespace of the test, and carries a large transfer both ways intact.
// Frames bypass ip4_input (which accepts only the stack's own addresses): the test parses the
// IPv4 header, sets ip_data as ip4_input would and hands the segment to tcp_input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
}

#include "common/process.hpp"
#include "proxy/tun/tcp/virt_device.hpp"
#include "proxy/tun/tun_device.hpp"

namespace {

using namespace std::chrono_literals;

// 48u << 20 is 50,331,648 bytes per direction. No length is sent over the connection and the
// client does not half-close, so both ends stop by counting to this number.
constexpr std::size_t kTransferBytes = 48u << 20;
constexpr std::uint16_t kPort = 5000;
constexpr const char* kTarget = "10.1.2.3";

// Both ends make the same byte sequence from the same seed; only a 64-bit digest is compared.
struct Pattern {
  // A state of zero would stay zero through the shifts and yield nothing but zero bytes, so seeds
  // must be non-zero.
  std::uint64_t state;
  explicit Pattern(std::uint64_t seed) : state(seed) {}
  // A xorshift step that gives out its low byte. The state only moves forward, so a byte that was
  // drawn but not sent is lost and shifts the rest of the sequence.
  std::uint8_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint8_t>(state);
  }
};

// Bytes are folded in one at a time, each depending on the hash so far. How the data is split does
// not matter (3 bytes then 5 gives the same as 8 at once), while a lost, repeated or swapped byte
// is meant to change the result.
struct Digest {
  std::uint64_t h = 1469598103934665603ull;
  void add(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
};

// Replays a sender's sequence without a socket, in 64 KiB blocks: 768 rounds for 48 MiB. The seed
// has to be the sender's, 7 for the stack and 11 for the client.
std::uint64_t expected_digest(std::uint64_t seed, std::size_t n) {
  Pattern pat(seed);
  Digest d;
  std::vector<std::uint8_t> buf(65536);
  while (n > 0) {
    std::size_t k = std::min(n, buf.size());
    for (std::size_t i = 0; i < k; ++i) buf[i] = pat.next();
    d.add(buf.data(), k);
    n -= k;
  }
  return d.h;
}

// Raw lwIP calls from outside its own thread need the core lock, because that thread runs timers
// over the same pcbs. The tcp callbacks below already run with the lock held, so they do not take
// it.
struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
};

// The stack side: a netif whose output goes to the tun, and a pcb listening on the foreign target.
struct StackSide {
  int tun_fd = -1;
  netif nif{};
  tcp_pcb* conn = nullptr;
  Pattern out{7};
  std::size_t to_send = kTransferBytes;
  std::size_t received = 0;
  Digest in_digest;
  // Set in lwIP callbacks and polled by the reader loop, which looks at it without the core lock.
  std::atomic<bool> done{false};
  std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(16384);

  // Fills the send buffer as far as it goes and returns. on_accept makes the first call and
  // on_sent repeats it whenever acknowledgements free space, so the transfer drives itself without
  // a sending thread.
  void pump() {
    // Space and queue length are checked before bytes are drawn from the pattern, since a refused
    // write could not be repeated with the same bytes.
    while (to_send > 0 && tcp_sndbuf(conn) > 0 && tcp_sndqueuelen(conn) < TCP_SND_QUEUELEN) {
      // With 5000 bytes free in the send buffer and more left to send, n is 5000. The chunk size
      // caps it at 16384, which keeps the cast to u16_t lossless.
      std::size_t n = std::min<std::size_t>({to_send, tcp_sndbuf(conn), chunk.size()});
      for (std::size_t i = 0; i < n; ++i) chunk[i] = out.next();
      // lwIP must keep data for retransmission until it is acknowledged, while chunk is
      // overwritten in the next round, hence the copy flag.
      if (tcp_write(conn, chunk.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) {
        // Not taken: rewind is impossible for the pattern, so this must never happen here.
        ADD_FAILURE() << "tcp_write refused";
        return;
      }
      to_send -= n;
    }
    tcp_output(conn);
  }
};

err_t netif_output4(netif* nif, pbuf* p, const ip4_addr_t*) {
  auto* side = static_cast<StackSide*>(nif->state);
  // A pbuf can be a chain, but one write to a tun is one packet, so the chain is flattened first.
  // The write result is ignored: for TCP a dropped frame is just a loss to be retransmitted.
  std::vector<std::uint8_t> buf(p->tot_len);
  pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  (void)!::write(side->tun_fd, buf.data(), buf.size());
  return ERR_OK;
}

err_t netif_init_cb(netif* nif) {
  nif->output = netif_output4;
  // 1500 leaves at most 1460 bytes of payload after 20 bytes each of IPv4 and TCP header.
  nif->mtu = 1500;
  nif->flags = NETIF_FLAG_LINK_UP;
  nif->name[0] = 't';
  nif->name[1] = 'v';
  return ERR_OK;
}

err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* side = static_cast<StackSide*>(arg);
  // A null pbuf means the peer has closed its side. The pcb is left open here and aborted at the
  // end of the test.
  if (p == nullptr) return ERR_OK;
  for (pbuf* q = p; q != nullptr; q = q->next) {
    side->in_digest.add(static_cast<const std::uint8_t*>(q->payload), q->len);
  }
  // tot_len covers the whole chain, while the loop above hashes by the len of each link.
  side->received += p->tot_len;
  // Reopens the receive window by what was consumed. Without it the client would stall after one
  // window of data.
  tcp_recved(pcb, p->tot_len);
  // Returning ERR_OK means the callback has taken the pbuf, so it is freed here, after the last
  // use of tot_len.
  pbuf_free(p);
  if (side->received == kTransferBytes && side->to_send == 0) side->done = true;
  return ERR_OK;
}

err_t on_sent(void* arg, tcp_pcb*, u16_t) {
  auto* side = static_cast<StackSide*>(arg);
  side->pump();
  // Either direction can finish last, so on_recv makes the same check. to_send at zero means that
  // lwIP has taken all the bytes, not that the client has them.
  if (side->received == kTransferBytes && side->to_send == 0) side->done = true;
  return ERR_OK;
}

err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  auto* side = static_cast<StackSide*>(arg);
  side->conn = pcb;
  tcp_arg(pcb, side);
  tcp_recv(pcb, on_recv);
  tcp_sent(pcb, on_sent);
  // The stack sends without waiting for client data. on_sent fires only after something was
  // acknowledged, so this first call is what starts the flow.
  side->pump();
  return ERR_OK;
}

// One IPv4 frame from the tun into lwIP's TCP input, as ip4_input would hand it over.
void feed_frame(StackSide& side, const std::uint8_t* frame, std::size_t len) {
  // Anything but IPv4 TCP, such as IPv6 traffic the kernel sends by itself, is dropped silently.
  if (len < 20 || (frame[0] >> 4) != 4 || frame[9] != IP_PROTO_TCP) return;
  // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes of header.
  std::size_t hlen = (frame[0] & 0x0f) * 4u;
  // Big-endian total length: bytes 0x05 and 0xdc give 1500.
  std::size_t total = (std::size_t{frame[2]} << 8) | frame[3];
  if (hlen < 20 || total < hlen || total > len) return;
  // Held until the function returns, because ip_data is a global that the lwIP thread uses too.
  CoreLock lock;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(total), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, frame, static_cast<u16_t>(total));
  // tcp_input takes addresses, interface and header from ip_data, not from its arguments. The
  // header pointer is taken while payload still points at the IP header.
  ip_data.current_netif = &side.nif;
  ip_data.current_input_netif = &side.nif;
  ip_data.current_ip4_header = static_cast<const ip_hdr*>(p->payload);
  ip_data.current_ip6_header = nullptr;
  ip_data.current_ip_header_tot_len = static_cast<u16_t>(hlen);
  ip_addr_t src, dst;
  std::uint32_t s, d;
  // The addresses are copied as raw bytes and so stay in network order, which is how lwIP stores
  // them. memcpy also avoids an unaligned read.
  std::memcpy(&s, frame + 12, 4);
  std::memcpy(&d, frame + 16, 4);
  ip_addr_set_ip4_u32_val(src, s);
  ip_addr_set_ip4_u32_val(dst, d);
  ip_addr_copy(ip_data.current_iphdr_src, src);
  ip_addr_copy(ip_data.current_iphdr_dest, dst);
  // tcp_input expects payload to start at the TCP header.
  pbuf_remove_header(p, hlen);
  // This call takes over the pbuf and may run on_accept, on_recv and on_sent before it returns.
  tcp_input(p, &side.nif);
  // The header pointer refers to a pbuf that may be gone by now, so the global state is cleared
  // before the lock is released.
  ip_data.current_netif = nullptr;
  ip_data.current_input_netif = nullptr;
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip_header_tot_len = 0;
  ip_addr_set_zero_ip4(&ip_data.current_iphdr_src);
  ip_addr_set_zero_ip4(&ip_data.current_iphdr_dest);
}

TEST(TunLwipSpikeTest, LargeTransferBothWaysThroughARealTun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a tun device";
  tarvonic::proxy::tun::tcp::ensure_lwip_started();

  StackSide side;
  std::string error;
  std::atomic<int> tun_fd{-1};
  std::atomic<bool> stop{false};
  std::uint64_t client_in_digest = 0;
  std::size_t client_received = 0;
  std::mutex ready_m;
  std::condition_variable ready_cv;
  bool tun_ready = false;
  bool listening = false;

  // The namespace thread: its own network namespace, the tun with its address and route, then a
  // kernel client that sends and receives at the same time.
  std::thread ns_thread([&] {
    // Raises tun_ready on failure too, so the main thread wakes at once and finds the error
    // instead of waiting out its timeout.
    auto report = [&](std::string e) {
      std::lock_guard lk(ready_m);
      error = std::move(e);
      tun_ready = true;
      ready_cv.notify_all();
    };
    // Only the calling thread changes namespace. The main thread and lwIP's own thread stay where
    // they were.
    if (::unshare(CLONE_NEWNET) != 0) return report("unshare failed");
    auto dev = tarvonic::proxy::tun::TunDevice::create("utun0");
    if (!dev) return report("tun: " + dev.error().chain_text());
    // The order counts: the route's gateway can be resolved only once the address is set and the
    // device is up.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "198.18.0.1/16", "dev", dev->name()},
             {"ip", "link", "set", dev->name(), "up"},
             {"ip", "route", "add", "10.0.0.0/8", "via", "198.18.0.1"}}) {
      auto r = tarvonic::common::run_process(argv, 10s);
      if (!r || !r->success()) return report("command failed: " + argv[1] + " " + argv[2]);
    }
    // The descriptor stays tied to the device in the new namespace, so the main thread can read
    // and write it without entering that namespace.
    tun_fd = dev->release();
    {
      std::lock_guard lk(ready_m);
      tun_ready = true;
      ready_cv.notify_all();
    }
    {
      std::unique_lock lk(ready_m);
      // The predicate is checked under the mutex, so a notification sent before this wait began is
      // not missed.
      ready_cv.wait_for(lk, 10s, [&] { return listening; });
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds a stalled send or receive, so that the joins further down come to an end.
    timeval tv{60, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kTarget, &sa.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(s);
      std::lock_guard lk(ready_m);
      error = std::string("connect: ") + std::strerror(errno);
      return;
    }
    // Sending has its own thread so that both directions are under load at the same time.
    std::thread writer([s] {
      Pattern pat(11);
      std::vector<std::uint8_t> buf(65536);
      std::size_t left = kTransferBytes;
      while (left > 0) {
        std::size_t k = std::min(left, buf.size());
        for (std::size_t i = 0; i < k; ++i) buf[i] = pat.next();
        std::size_t off = 0;
        while (off < k) {
          ssize_t n = ::send(s, buf.data() + off, k - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<std::size_t>(n);
        }
        left -= k;
      }
    });
    Digest d;
    std::vector<std::uint8_t> buf(65536);
    while (client_received < kTransferBytes) {
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      d.add(buf.data(), static_cast<std::size_t>(n));
      client_received += static_cast<std::size_t>(n);
    }
    client_in_digest = d.h;
    writer.join();
    ::close(s);
  });

  {
    std::unique_lock lk(ready_m);
    ASSERT_TRUE(ready_cv.wait_for(lk, 20s, [&] { return tun_ready; }));
  }
  if (!error.empty()) {
    ns_thread.join();
    FAIL() << error;
  }
  side.tun_fd = tun_fd;

  {
    CoreLock lock;
    ip4_addr_t addr, mask, gw;
    // With a zero mask any destination counts as on-link, so replies to the client's address can
    // leave here. The interface's own address plays no part in the transfer.
    IP4_ADDR(&addr, 0, 0, 0, 1);
    IP4_ADDR(&mask, 0, 0, 0, 0);
    IP4_ADDR(&gw, 0, 0, 0, 1);
    ASSERT_NE(netif_add(&side.nif, &addr, &mask, &gw, &side, netif_init_cb, tcpip_input), nullptr);
    netif_set_up(&side.nif);
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    ASSERT_NE(pcb, nullptr);
    // Ties the listener to this interface, whatever other interfaces the shared stack has.
    tcp_bind_netif(pcb, &side.nif);
    ip_addr_t target;
    ASSERT_TRUE(ipaddr_aton(kTarget, &target));
    ASSERT_EQ(tcp_bind(pcb, &target, kPort), ERR_OK);
    // tcp_listen replaces the pcb by a smaller listening one and frees the old, so pcb must not be
    // used after this.
    tcp_pcb* lpcb = tcp_listen(pcb);
    ASSERT_NE(lpcb, nullptr);
    // This pointer arrives as arg in on_accept.
    tcp_arg(lpcb, &side);
    tcp_accept(lpcb, on_accept);
  }
  {
    std::lock_guard lk(ready_m);
    listening = true;
    ready_cv.notify_all();
  }

  // The reader: every frame from the tun goes to the stack until both directions are complete.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  std::vector<std::uint8_t> frame(65536);
  while (!side.done && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{side.tun_fd, POLLIN, 0};
    // The 100 ms limit lets the loop look at done and the deadline even when no frames arrive.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(side.tun_fd, frame.data(), frame.size());
    if (n > 0) feed_frame(side, frame.data(), static_cast<std::size_t>(n));
  }
  // Keep feeding until the client has read the tail, then let it finish.
  while (client_received < kTransferBytes && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{side.tun_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(side.tun_fd, frame.data(), frame.size());
    if (n > 0) feed_frame(side, frame.data(), static_cast<std::size_t>(n));
  }
  stop = true;
  ns_thread.join();
  {
    CoreLock lock;
    if (side.conn != nullptr) {
      // side lives on this function's stack, so the callbacks are detached before the abort. The
      // reset it sends still needs the interface and the descriptor, which go afterwards.
      tcp_arg(side.conn, nullptr);
      tcp_recv(side.conn, nullptr);
      tcp_sent(side.conn, nullptr);
      tcp_abort(side.conn);
    }
    // lwIP's interface list points into side and must drop the entry before side goes out of
    // scope.
    netif_remove(&side.nif);
  }
  ::close(side.tun_fd);

  EXPECT_TRUE(error.empty()) << error;
  EXPECT_EQ(side.received, kTransferBytes);
  EXPECT_EQ(side.in_digest.h, expected_digest(11, kTransferBytes));
  EXPECT_EQ(client_received, kTransferBytes);
  EXPECT_EQ(client_in_digest, expected_digest(7, kTransferBytes));
}

}  // namespace
