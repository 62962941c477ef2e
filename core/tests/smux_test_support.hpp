#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "peer_process.hpp"
#include "proxy_server_test_support.hpp"

extern char** environ;

namespace tarvonic::testing::smux {

namespace asio = boost::asio;
using asio::ip::tcp;
using Digest = std::array<std::uint8_t, 32>;

inline Digest sha256(std::span<const std::uint8_t> data) {
  Digest out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Incremental digest for data that arrives in pieces.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void add(std::span<const std::uint8_t> data) {
    EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
  }
  Digest finish() {
    Digest out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

using TempDir = tarvonic::testing::TempDir;

struct CertFiles {
  std::string cert;
  std::string key;
};

// A self-signed certificate for relay.test and 127.0.0.1, written as PEM files in `dir`.
inline CertFiles write_cert(const std::filesystem::path& dir) {
  CertFiles files{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  if (!tx::make_test_certificate(files.cert, files.key)) ADD_FAILURE() << "no test certificate";
  return files;
}

// The Go relay built from the reference implementation, listening on a port of its own choice.
class SmuxPeer {
 public:
  // `args` follow the program name; the ready file goes into `dir`.
  SmuxPeer(const std::filesystem::path& dir, std::vector<std::string> args) {
    const auto ready = dir / ("ready-" + std::to_string(++count_));
    args.insert(args.begin(),
                {std::string(TARVONIC_BIN_DIR) + "/smux_peer", "-ready", ready.string()});
    process_ = std::make_unique<tx::PeerProcess>(args, (dir / "peer.log").string());
    if (auto port = tx::wait_for_file(ready, std::chrono::seconds(20))) {
      port_ = static_cast<std::uint16_t>(std::stoi(*port));
    }
  }
  std::uint16_t port() const { return port_; }
  bool running() const { return port_ != 0; }
  // Ends the program; its connections end with it.
  void stop() { process_->stop(); }

 private:
  static inline int count_ = 0;
  std::unique_ptr<tx::PeerProcess> process_;
  std::uint16_t port_ = 0;
};

// The command's runtime: worker contexts of one thread each.
using IoThreads = tarvonic::testing::TestRuntime;

// Runs a coroutine to its end on the next worker, as a connection is run, so that it meets the
// sessions it uses from another thread; a test that would hang ends the process instead.
template <class T>
T run_sync(IoThreads& io, asio::awaitable<T> op,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto slot = std::make_shared<std::promise<T>>();
  auto future = slot->get_future();
  auto body = [](asio::awaitable<T> op,
                 std::shared_ptr<std::promise<T>> slot) -> asio::awaitable<void> {
    slot->set_value(co_await std::move(op));
  };
  asio::co_spawn(next_worker(io.executor()), body(std::move(op), slot),
                 [slot](std::exception_ptr e) {
                   if (e) slot->set_exception(e);
                 });
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish within " << limit.count() << "s";
    std::fflush(nullptr);
    std::_Exit(2);
  }
  return future.get();
}

// Waits until `pred` holds, at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The loopback target that the relay connects streams to. The first byte of a connection
// picks what it does:
//   'E' echoes until the end of the client's data, then ends its own;
//   'S' takes everything, then answers with the digest of what it got;
//   'P' and an 8-byte big-endian count: sends that many pattern bytes and ends its sending,
//       then takes everything and keeps the digest in `last_sink`.
class Target {
 public:
  explicit Target(IoThreads& io)
      : acceptor_(io.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io.executor(), accept_loop(), asio::detached);
  }
  ~Target() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }
  int open() const { return open_.load(); }
  std::optional<Digest> last_sink() const {
    std::lock_guard lock(mutex_);
    return last_sink_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(next_worker(acceptor_.get_executor()), serve(std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<std::size_t> sink(tcp::socket& s, Hasher& h) {
    std::vector<std::uint8_t> buf(65536);
    std::size_t total = 0;
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return total;
      h.add({buf.data(), n});
      total += n;
    }
  }

  asio::awaitable<void> serve(tcp::socket s) {
    ++open_;
    std::uint8_t mode = 0;
    auto [ec, n] =
        co_await asio::async_read(s, asio::buffer(&mode, 1), asio::as_tuple(asio::use_awaitable));
    if (!ec && mode == 'E') {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto [rec, got] =
            co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), got),
                                                   asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      boost::system::error_code sec;
      s.shutdown(tcp::socket::shutdown_send, sec);
    } else if (!ec && mode == 'S') {
      Hasher h;
      co_await sink(s, h);
      Digest d = h.finish();
      co_await asio::async_write(s, asio::buffer(d), asio::as_tuple(asio::use_awaitable));
    } else if (!ec && mode == 'P') {
      std::array<std::uint8_t, 8> len{};
      auto [lec, ln] =
          co_await asio::async_read(s, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
      if (!lec) {
        std::uint64_t count = 0;
        for (auto b : len) count = count << 8 | b;
        auto data = pattern(count, static_cast<std::uint32_t>(count));
        co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code sec;
        s.shutdown(tcp::socket::shutdown_send, sec);
        Hasher h;
        co_await sink(s, h);
        std::lock_guard lock(mutex_);
        last_sink_ = h.finish();
      }
    }
    boost::system::error_code cec;
    s.close(cec);
    --open_;
  }

  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  mutable std::mutex mutex_;
  std::optional<Digest> last_sink_;
};

using TlsStream = asio::ssl::stream<tcp::socket>;

// A TLS client connection to a loopback port; the test relays' certificates are not checked.
inline asio::awaitable<Result<TlsStream>> tls_connect(asio::any_io_executor ex,
                                                      std::uint16_t port) {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
  TlsStream stream(ex, ctx);
  auto [ec] = co_await stream.next_layer().async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_code(ec));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) co_return fail(Error::from_code(hec));
  co_return std::move(stream);
}

}  // namespace tarvonic::testing::smux
