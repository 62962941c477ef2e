// Throughput of many parallel streams over one smux session against the same streams over one
// TLS connection each, both through the Go relay built from the reference implementation, to a
// loopback sink in this process. Not a test: bench/smux/run builds and runs it.
//
// Usage: smux_bench PEER_PROGRAM [STREAMS] [MIB_PER_STREAM] [THREADS]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "outbound/smux/mux/mux.hpp"

// Sends the same load twice, first as streams of one mux session, then over a TLS connection per
// stream, and prints both rates and their ratio. main makes a certificate, starts the sink and the
// I/O threads, then spawns two relay processes that are given the sink's port. timed_mib_per_s
// spawns push or push_tls on the shared io_context and waits on their futures. A transfer is an
// 8-byte count, that many bytes and the count echoed back, so it ends only once the sink has taken
// everything. The relays have to be listening before anything connects.
extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using tarvonic::outbound::smux::mux::AsioTransport;
using tarvonic::outbound::smux::mux::Mux;

// Shared by the sink's reads and both kinds of sender, so the two runs write in equal pieces.
constexpr std::size_t kChunk = 64 * 1024;

// Reads an 8-byte count, takes that many bytes and answers with the same 8 bytes.
asio::awaitable<void> sink_one(tcp::socket s) {
  std::array<std::uint8_t, 8> head{};
  auto [ec, n] =
      co_await asio::async_read(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::uint64_t left = 0;
  // Big-endian, the reverse of count_head: 0 0 0 0 1 0 0 0 gives 1 << 24, which is 16 MiB.
  for (auto b : head) left = left << 8 | b;
  std::vector<std::uint8_t> buf(kChunk);
  while (left > 0) {
    auto [rec, got] = co_await s.async_read_some(
        asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), left)),
        asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    left -= got;
  }
  // The echo goes out only after the last byte is in, so the sender's clock covers delivery and
  // not just filling its buffers.
  co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
}

// Accepts until the acceptor fails. Each socket moves into the frame of its own detached sink_one,
// so a slow stream doesn't hold up the next accept.
asio::awaitable<void> sink(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), sink_one(std::move(s)), asio::detached);
  }
}

// Owns one relay process. The constructor blocks until the relay has written its port to a ready
// file, and the destructor terminates and reaps it. The file is named after the mode, so two
// relays can share a directory.
class Relay {
 public:
  Relay(const std::string& program, const std::filesystem::path& dir, const std::string& mode,
        std::uint16_t target, const std::string& cert, const std::string& key) {
    const auto ready = dir / ("ready-" + mode);
    std::vector<std::string> argv{
        program,       "-mode", mode,   "-target", "127.0.0.1:" + std::to_string(target),
        "-cert",       cert,    "-key", key,       "-ready",
        ready.string()};
    // posix_spawn takes a null-terminated array of pointers. These point into the strings of argv,
    // which must not change or go away before the call.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    // Polls up to 200 times, 25 ms apart, so about 5 seconds. A missing or still empty file fails
    // the extraction and is tried again; if no port ever appears, port_ stays 0, which main
    // checks.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::ifstream in(ready);
      int p = 0;
      if (in >> p) port_ = static_cast<std::uint16_t>(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Relay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Built once, on first use, and shared by all client connections. The certificate main makes is
// self-signed, so there is no authority to verify it against.
asio::ssl::context& client_tls() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
  return ctx;
}

asio::awaitable<std::unique_ptr<TlsStream>> tls_connect(std::uint16_t port) {
  auto s = std::make_unique<TlsStream>(co_await asio::this_coro::executor, client_tls());
  co_await s->next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                         asio::use_awaitable);
  // Set before the handshake, so small writes such as the 8-byte count aren't held back to be
  // merged with later ones.
  s->next_layer().set_option(tcp::no_delay(true));
  co_await s->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return s;
}

std::array<std::uint8_t, 8> count_head(std::uint64_t bytes) {
  std::array<std::uint8_t, 8> head{};
  // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
  for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(bytes >> (8 * (7 - i)));
  return head;
}

// One stream's transfer over any ProxyStream: the count, the bytes, the sink's answer.
asio::awaitable<bool> push(tarvonic::outbound::ProxyStream& s, std::uint64_t bytes) {
  auto head = count_head(bytes);
  if (!co_await tarvonic::outbound::write_all(s, head)) co_return false;
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (std::uint64_t left = bytes; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, chunk.size());
    if (!co_await tarvonic::outbound::write_all(s, std::span(chunk).first(n))) co_return false;
    left -= n;
  }
  std::array<std::uint8_t, 8> answer{};
  std::size_t got = 0;
  while (got < answer.size()) {
    auto r = co_await s.read(std::span(answer).subspan(got));
    // A read may return fewer than 8 bytes, hence the loop; an error or a read of zero bytes
    // before the eighth fails the transfer.
    if (!r || *r == 0) co_return false;
    got += *r;
  }
  co_return answer == head;
}

// The counterpart of push on a connection of its own. Connect and handshake happen inside the
// timed operation, while the mux session is set up before its clock starts. Errors throw here, and
// the future passes them on to get().
asio::awaitable<bool> push_tls(std::uint16_t port, std::uint64_t bytes) {
  auto owned = co_await tls_connect(port);
  TlsStream& s = *owned;
  auto head = count_head(bytes);
  co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (std::uint64_t left = bytes; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, chunk.size());
    co_await asio::async_write(s, asio::buffer(chunk.data(), n), asio::use_awaitable);
    left -= n;
  }
  std::array<std::uint8_t, 8> answer{};
  co_await asio::async_read(s, asio::buffer(answer), asio::use_awaitable);
  co_return answer == head;
}

template <class MakeOp>
double timed_mib_per_s(asio::io_context& io, int streams, std::uint64_t bytes, MakeOp make_op) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> done;
  // All streams are started before the first wait, so they run in parallel. A coroutine lambda
  // reads its captures through the closure, which make_op keeps alive here while the futures are
  // pending.
  for (int i = 0; i < streams; ++i) done.push_back(asio::co_spawn(io, make_op(), asio::use_future));
  bool ok = true;
  for (auto& f : done) {
    // The limit applies to each wait in turn, not to the whole run.
    if (f.wait_for(std::chrono::minutes(5)) != std::future_status::ready) std::exit(3);
    ok &= f.get();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!ok) {
    std::fprintf(stderr, "smux_bench: a transfer failed\n");
    std::exit(1);
  }
  // All bytes over the time until the last stream is done: 32 streams of 16 MiB in 2 seconds give
  // 256 MiB/s.
  return static_cast<double>(bytes) * streams / (1024.0 * 1024.0) / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: smux_bench PEER_PROGRAM [STREAMS] [MIB_PER_STREAM] [THREADS]\n");
    return 2;
  }
  const std::string program = argv[1];
  const int streams = argc > 2 ? std::stoi(argv[2]) : 32;
  const std::uint64_t bytes = (argc > 3 ? std::stoull(argv[3]) : 16) * 1024 * 1024;
  const int threads = argc > 4 ? std::stoi(argv[4]) : 4;

  std::string tmpl = (std::filesystem::temp_directory_path() / "smux-bench-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself, so the directory's name can be read from it only
  // after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  auto made = tarvonic::common::run_process(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=relay.test"},
      std::chrono::seconds(20));
  if (!made || !made->success()) {
    std::fprintf(stderr, "smux_bench: could not make a certificate\n");
    return 1;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // Port 0 lets the system pick a free one; the relays get it from local_endpoint.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io, sink(acceptor), asio::detached);
  std::vector<std::thread> pool;
  // main only blocks on futures from here on, so these threads do all the I/O.
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });

  double smux_rate = 0, tls_rate = 0;
  {
    Relay muxed(program, dir, "raw", acceptor.local_endpoint().port(), cert, key);
    Relay plain(program, dir, "tls", acceptor.local_endpoint().port(), cert, key);
    if (muxed.port() == 0 || plain.port() == 0) {
      std::fprintf(stderr, "smux_bench: the relay did not start\n");
      std::exit(1);
    }
    auto tls = asio::co_spawn(io, tls_connect(muxed.port()), asio::use_future).get();
    auto mux =
        Mux::create(io.get_executor(), std::make_unique<AsioTransport<TlsStream>>(std::move(*tls)));
    mux->start(nullptr);

    smux_rate = timed_mib_per_s(io, streams, bytes, [&]() -> asio::awaitable<bool> {
      auto s = mux->open_stream();
      if (!s) co_return false;
      co_return co_await push(**s, bytes);
    });
    tls_rate = timed_mib_per_s(io, streams, bytes, [&] { return push_tls(plain.port(), bytes); });
    // Ends the session while its relay still runs; the relays are terminated at the closing brace.
    mux.reset();
  }
  std::printf("streams %d, %llu MiB each, %d threads\n", streams,
              static_cast<unsigned long long>(bytes >> 20), threads);
  std::printf("smux, one session:        %8.1f MiB/s\n", smux_rate);
  std::printf("TLS, one per stream:      %8.1f MiB/s\n", tls_rate);
  std::printf("ratio smux / TLS:         %8.2f\n", smux_rate / tls_rate);

  work.reset();
  // The sink is still waiting in accept, so dropping the work guard alone would not make run()
  // return and the joins would hang.
  io.stop();
  for (auto& t : pool) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
