/*
 * Runs loopback targets inside the test process and supplies the client steps for talking to them
 * through a stream or datagram socket. The server coroutines share one io_context and one thread,
 * while the test thread reads their ports and atomic counters. Stream and datagram helpers hand
 * errors back as results, but building the TLS connector throws. For a peer that needs a fixed
 * port, pick the port first, start the peer, then wait until it listens.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "context/context.hpp"
#include "loader_support.hpp"
#include "outbound/outbound.hpp"
#include "outbound/remote_server_addr.hpp"
#include "outbound/tls/tls_connector.hpp"
#include "peer_process.hpp"

namespace tarvonic::testing::tx {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

inline SocketAddr loopback(std::uint16_t port) {
  return SocketAddr(asio::ip::make_address("127.0.0.1"), port);
}

// A loopback port that was free a moment ago, for peers that take their port from a file.
inline std::uint16_t free_port() {
  // Port 0 lets the system choose. The acceptor closes on return, which releases the number for
  // the peer to bind.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Waits up to five seconds until something accepts TCP connections on the loopback port.
inline bool wait_listening(std::uint16_t port) {
  // 250 pauses of 20 ms make the five seconds. Each try uses a new socket, because one whose
  // connect failed should not be reused. The successful probe is itself a connection that the peer
  // sees open and close.
  for (int i = 0; i < 250; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Loopback servers on a thread of their own: an HTTP server that answers every request with
// `body`, a fallback that answers whatever arrives with "fallback", and a UDP echo.
class LocalServers {
 public:
  static constexpr std::string_view kBody = "hello from the target";
  static constexpr std::string_view kFallbackBody = "fallback";

  // The member initializers have already bound the sockets, so ports are valid and clients can
  // queue before the thread starts. The coroutines are spawned first because run() returns at once
  // when the context has no work.
  LocalServers() {
    asio::co_spawn(io_, serve(http_, false), asio::detached);
    asio::co_spawn(io_, serve(fallback_, true), asio::detached);
    asio::co_spawn(io_, echo(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServers() {
    // Stopping abandons the waiting coroutines instead of finishing them. The join must follow
    // before any member is destroyed, since the thread still uses them.
    io_.stop();
    thread_.join();
  }

  std::uint16_t http_port() const { return http_.local_endpoint().port(); }
  std::uint16_t fallback_port() const { return fallback_.local_endpoint().port(); }
  std::uint16_t echo_port() const { return echo_socket_.local_endpoint().port(); }
  int http_requests() const { return http_requests_; }
  int fallback_requests() const { return fallback_requests_; }

 private:
  asio::awaitable<void> serve(tcp::acceptor& acceptor, bool fallback) {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, answer(std::move(socket), fallback), asio::detached);
    }
  }

  asio::awaitable<void> answer(tcp::socket socket, bool fallback) {
    asio::streambuf in;
    // The fallback needs only "GET" somewhere in the input, so bytes ahead of it do not matter;
    // the HTTP server waits for the blank line after the headers. A connection that ends sooner is
    // neither counted nor answered.
    auto [ec, n] = co_await asio::async_read_until(socket, in, fallback ? "GET" : "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counted before the reply is sent, so a client that holds its answer also finds its request
    // in the counter.
    ++(fallback ? fallback_requests_ : http_requests_);
    const std::string_view body = fallback ? kFallbackBody : kBody;
    std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + std::string(body);
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    // Ends only the sending side, which lets a client that reads to the end finish. Closing with
    // unread input could reset the connection and lose the reply.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Let the peer read everything before the close.
    char sink[512];
    while (true) {
      auto [rec, rn] =
          co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
    }
  }

  asio::awaitable<void> echo() {
    // Larger than any UDP payload, so no datagram is cut. One buffer is enough because each reply
    // is sent before the next receive.
    std::array<char, 65536> buf;
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await echo_socket_.async_receive_from(asio::buffer(buf), from,
                                                              asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await echo_socket_.async_send_to(asio::buffer(buf.data(), n), from,
                                          asio::as_tuple(asio::use_awaitable));
    }
  }

  // Declared before the sockets built on it, so it is constructed first and destroyed after them.
  asio::io_context io_;
  tcp::acceptor http_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor fallback_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket echo_socket_{io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<int> http_requests_{0};
  std::atomic<int> fallback_requests_{0};
  std::thread thread_;
};

// A TLS connector to a relay on the loopback port, trusting only the test's certificate (or
// none, with `skip_verify`).
inline outbound::tls::TlsConnector relay_tls(std::uint16_t port,
                                             const std::optional<std::string>& ca,
                                             bool skip_verify = false) {
  auto remote = std::make_shared<outbound::RemoteServerAddr>(Address(loopback(port)), std::nullopt);
  auto made = outbound::tls::TlsConnector::create(
      outbound::tls::TlsConfig{.server_name = "relay.test",
                               .alpn = std::nullopt,
                               .cert_path = ca,
                               .remote_addr = remote,
                               .skip_cert_verify = skip_verify});
  if (!made) throw std::runtime_error(made.error().text());
  return std::move(*made);
}

// Everything read from the stream until the peer ends it.
inline asio::awaitable<Result<std::string>> read_to_end(outbound::ProxyStream& stream) {
  std::string out;
  std::array<std::uint8_t, 4096> buf{};
  while (true) {
    auto n = co_await stream.read(buf);
    if (!n) co_return fail(n.error());
    // A read of zero bytes is the end of the stream. An error instead drops the text gathered so
    // far.
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

inline asio::awaitable<Result<std::string>> http_get(outbound::ProxyStream& stream) {
  // Ends with the blank line the HTTP server waits for and contains the "GET" the fallback looks
  // for, so it suits both. The result includes the status line and headers, not just the body.
  static constexpr std::string_view kGet = "GET / HTTP/1.0\r\nHost: target\r\n\r\n";
  auto w = co_await outbound::write_all(
      stream, {reinterpret_cast<const std::uint8_t*>(kGet.data()), kGet.size()});
  if (!w) co_return fail(w.error());
  co_return co_await read_to_end(stream);
}

// One datagram out through the socket and its answer back: the payload and source.
inline asio::awaitable<Result<std::pair<std::string, Address>>> udp_round_trip(
    outbound::OutboundDatagramPtr socket, const Address& target, std::string payload) {
  // Splitting consumes the socket; both halves live until this coroutine ends, so the receiving
  // half is still there for the answer.
  auto halves = std::move(*socket).split();
  auto sent = co_await halves.send->send_to(
      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, target);
  if (!sent) co_return fail(sent.error());
  std::array<std::uint8_t, 2048> buf{};
  auto got = co_await halves.recv->recv_from(buf);
  if (!got) co_return fail(got.error());
  // The buffer has no terminator, so the received count sets the length of the string.
  co_return std::pair{std::string(reinterpret_cast<const char*>(buf.data()), got->first),
                      got->second};
}

}  // namespace tarvonic::testing::tx
