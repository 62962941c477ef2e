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

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvonic-smux-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A self-signed certificate for relay.test and 127.0.0.1, written as PEM files.
struct CertFiles {
  std::string cert;
  std::string key;
};

inline CertFiles write_cert(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("relay.test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:relay.test,IP:127.0.0.1");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key.get(), EVP_sha256());

  CertFiles files{dir + "/cert.pem", dir + "/key.pem"};
  FILE* f = std::fopen(files.cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(files.key.c_str(), "w");
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  return files;
}

// A helper program with its standard input and output on pipes. It reports its port as
// "listening <port>" and ends when its standard input closes.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.starts_with("listening "))
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
  }
  ~PeerProcess() { stop(false); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0 && port_ != 0; }

  // Ends the program: by closing its input, or at once with SIGKILL.
  void stop(bool kill_now) {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) return;
    if (kill_now) ::kill(pid_, SIGKILL);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::usleep(50'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

inline std::string peer_program() { return std::string(TARVONIC_BIN_DIR) + "/smux_peer"; }

// An io_context run by several threads, so that the code under test meets real concurrency.
class IoThreads {
 public:
  explicit IoThreads(unsigned n = 4) : work_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() { stop(); }
  // Stops the threads; handlers not yet run are dropped with the context.
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs a coroutine to its end; a test that would hang ends the process instead.
template <class T>
T run_sync(IoThreads& io, asio::awaitable<T> op,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto slot = std::make_shared<std::promise<T>>();
  auto future = slot->get_future();
  auto body = [](asio::awaitable<T> op,
                 std::shared_ptr<std::promise<T>> slot) -> asio::awaitable<void> {
    slot->set_value(co_await std::move(op));
  };
  asio::co_spawn(io.executor(), body(std::move(op), slot), [slot](std::exception_ptr e) {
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
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), asio::detached);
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
