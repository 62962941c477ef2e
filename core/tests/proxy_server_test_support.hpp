/*
 * Stands up the surroundings of a proxy server on loopback so a test can drive real traffic
 * through it. A blocking client socket talks to the server under test, whose dispatcher hands the
 * session to a direct outbound that resolves the target without a real resolver and connects to a
 * small HTTP origin or a UDP peer. Tasks run on the runtime's worker threads while the test thread
 * blocks in plain socket calls, so whatever both sides touch is atomic or locked. The runtime has
 * to be stopped before the objects its tasks point to are destroyed.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "component/dialer/dial_options.hpp"
#include "context/context.hpp"
#include "context/workers.hpp"
#include "dispatcher/dispatcher.hpp"
#include "inbound/listener/tcp_stream.hpp"
#include "outbound/outbound.hpp"
#include "router/router.hpp"
#include "statistic/traffic_totals.hpp"

namespace tarvonic::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The command's runtime for one test: worker contexts of one thread each. What is started on
// `executor()` runs on the first; a listener there hands each connection it accepts to the next
// worker, so a connection's steps all run on one thread, as they do in the command.
class TestRuntime {
 public:
  // Each thread runs the context of its own index. The contexts are declared before the threads,
  // so all of them exist when the first thread starts.
  explicit TestRuntime(unsigned workers = 2) : contexts_(workers) {
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      threads_.emplace_back([this, i] { contexts_[i].run(); });
    }
  }
  ~TestRuntime() { stop(); }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;
  // Ends every task; call it before the objects the tasks use go away.
  void stop() {
    // The contexts stop first because a join waits for its thread's run() to return. Call this
    // from outside the workers, since a thread cannot join itself.
    contexts_.stop();
    for (auto& t : threads_) {
      // A joined thread is no longer joinable, so the destructor's call after an explicit stop()
      // joins nothing twice.
      if (t.joinable()) t.join();
    }
  }
  asio::io_context& io() { return contexts_[0]; }
  asio::any_io_executor executor() { return contexts_[0].get_executor(); }

 private:
  WorkerContexts contexts_;
  std::vector<std::thread> threads_;
};

inline Result<SocketAddr> resolve_target(const Context& context, const Address& target) {
  (void)context;
  if (target.is_socket()) return target.socket_addr();
  // Tests name only hosts-file names; the machine's resolver is never asked.
  if (target.domain().host == "localhost") {
    return SocketAddr(asio::ip::make_address("127.0.0.1"), target.port());
  }
  return fail(ErrorKind::NotFound, "test direct: unknown host " + target.domain().host);
}

// One class serves as either half. The two halves of an association share a socket, so closing one
// closes it for the other as well.
class UdpHalves final : public outbound::OutboundDatagramRecvHalf,
                        public outbound::OutboundDatagramSendHalf {
 public:
  explicit UdpHalves(std::shared_ptr<udp::socket> s, std::shared_ptr<Context> c)
      : socket_(std::move(s)), context_(std::move(c)) {}
  outbound::awaitable<Result<std::pair<std::size_t, Address>>> recv_from(
      std::span<std::uint8_t> buf) override {
    udp::endpoint from;
    auto [ec, n] = co_await socket_->async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                        asio::as_tuple(asio::use_awaitable));
    // A close from the other half lands here too: the pending receive completes with an error,
    // which is returned and not thrown.
    if (ec) co_return fail(Error::from_code(ec));
    co_return std::pair{n, Address(SocketAddr(from.address(), from.port()))};
  }
  outbound::awaitable<Result<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                                   const Address& target) override {
    auto to = resolve_target(*context_, target);
    if (!to) co_return std::unexpected(to.error());
    auto [ec, n] = co_await socket_->async_send_to(
        asio::buffer(buf.data(), buf.size()), to_udp(*to), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::from_code(ec));
    co_return n;
  }
  outbound::awaitable<Result<void>> close() override {
    // The error code is dropped, so the second half to close also reports success.
    boost::system::error_code ec;
    socket_->close(ec);
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<udp::socket> socket_;
  std::shared_ptr<Context> context_;
};

class TestDatagram final : public outbound::OutboundDatagram {
 public:
  TestDatagram(std::shared_ptr<udp::socket> s, std::shared_ptr<Context> c)
      : socket_(std::move(s)), context_(std::move(c)) {}
  // Both halves get their own shared pointers, so the socket outlives this object and goes with
  // the last half.
  outbound::DatagramHalves split() && override {
    return {std::make_unique<UdpHalves>(socket_, context_),
            std::make_unique<UdpHalves>(socket_, context_)};
  }

 private:
  std::shared_ptr<udp::socket> socket_;
  std::shared_ptr<Context> context_;
};

// A DIRECT outbound of the tests' own: plain connections to loopback targets.
class LoopbackDirect final : public outbound::OutboundConnector {
 public:
  outbound::awaitable<Result<outbound::ProxyStreamPtr>> connect_stream(
      const std::shared_ptr<Context>& context, const Session& session,
      const outbound::DialOptions&) override {
    // Counted before the target is resolved, so a connect that fails still adds one.
    ++connects;
    auto to = resolve_target(*context, session.destination);
    if (!to) co_return std::unexpected(to.error());
    // The socket takes the calling coroutine's executor, which keeps the outbound side on the same
    // worker thread as the connection it serves.
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(*to, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::from_code(ec));
    co_return std::make_unique<inbound::listener::TcpStream>(std::move(socket));
  }
  outbound::awaitable<Result<outbound::OutboundDatagramPtr>> connect_datagram(
      const std::shared_ptr<Context>& context, const Session&,
      const outbound::DialOptions&) override {
    // Port 0 has the kernel pick a free port, giving each association its own source address. The
    // socket is IPv4, so it can only reach IPv4 targets.
    auto socket = std::make_shared<udp::socket>(
        co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    co_return std::make_unique<TestDatagram>(socket, context);
  }
  // Atomic because connects happen on the worker threads while the test thread reads the count.
  std::atomic<int> connects{0};
};

inline std::shared_ptr<dispatcher::Dispatcher> make_dispatcher(
    std::shared_ptr<outbound::OutboundConnector> direct) {
  auto core = std::make_shared<dispatcher::CoreContext>();
  core->context = std::make_shared<Context>();
  core->totals = std::make_shared<statistic::TrafficTotals>();
  // The dispatcher hands every connect these, as the running core does.
  core->dial = std::make_shared<const outbound::DialOptions>();
  auto router = router::Router::from_rules(std::nullopt);
  app::OutboundMap outbounds;
  // Passing null leaves "DIRECT" out of the map, for tests that want a dispatcher without an
  // outbound.
  if (direct) outbounds.emplace("DIRECT", std::move(direct));
  return std::make_shared<dispatcher::Dispatcher>(core, *router, std::move(outbounds), nullptr);
}

// A port that was free a moment ago.
inline std::uint16_t free_port() {
  asio::io_context io;
  // The acceptor closes on return so that the caller can bind the port. Nothing reserves it in
  // between, so bind soon.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Waits until something accepts on the port, at most 5 s.
inline bool wait_listening(std::uint16_t port) {
  // 500 tries with 10 ms pauses make up the 5 s. The successful probe is a real connection, so the
  // server sees one client that connects and leaves at once; tests that count connections must
  // allow for it.
  for (int i = 0; i < 500; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An origin server: answers every request with "origin saw <method> <target>" and closes.
class TinyHttpServer {
 public:
  // The acceptor is already listening when the constructor returns, so port() is valid and clients
  // may connect before serve() first runs. The coroutines hold a bare this, so stop the runtime
  // before the server is destroyed.
  explicit TinyHttpServer(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, serve(), asio::detached);
  }
  ~TinyHttpServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requests() const {
    // Returns a copy made under the lock, as answer() may append from a worker thread meanwhile.
    // Each entry is a whole request head with its closing blank line.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a client that is slow to send its head does not
      // hold up the next accept.
      asio::co_spawn(acceptor_.get_executor(), answer(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> answer(tcp::socket socket) {
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(socket, buf, "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The read may take in bytes past the blank line; n ends just after it, so body bytes stay out
    // of the recorded head.
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    auto line_end = head.find("\r\n");
    // Cuts the version off the request line. For "GET /a HTTP/1.1" the line ends at 15, the last
    // space before that is at 6, and the body becomes "origin saw GET /a", 17 bytes long.
    std::string body = "origin saw " + head.substr(0, head.rfind(' ', line_end));
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

inline common::ProcessResult run_tool(const std::vector<std::string>& argv) {
  auto r = common::run_process(argv, std::chrono::seconds(20));
  // A run that returns an error becomes a result with -1 and the error's text, so callers check
  // one type only.
  if (!r) return common::ProcessResult{-1, 0, false, r.error().text()};
  return *r;
}

// A peer program running for the length of a test; ended and reaped on destruction.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // posix_spawnp wants a null-terminated array of non-const pointers. They point into argv,
    // which must name at least the program.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp returns an error number and may leave the pid unspecified on failure, so -1 is
    // set explicitly.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    // Also keeps kill() from getting -1, which would signal every process the user may signal. The
    // wait below has no limit, so the program must end on SIGTERM.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A blocking client socket whose reads give up after 5 s, so that no test can hang.
inline tcp::socket connect_blocking(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The timeout works for the raw recv() calls below. Asio's own blocking reads wait again when
  // recv() reports that it would block, so they would not give up.
  timeval tv{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Everything until the peer closes (or 5 s of silence, or a reset).
inline std::vector<std::uint8_t> read_to_end(tcp::socket& s) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value a timeout or reset; either way the bytes so
    // far are returned, and the caller cannot tell which it was.
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

inline std::vector<std::uint8_t> read_n(tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(s.native_handle(), out.data() + got, n - got, 0);
    // A close, error or timeout ends the loop early, and the result is then shorter than n, so
    // callers should check its size.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace tarvonic::testing
