/*
 * Provides a scripted relay for control connections, the entries and TLS settings needed to dial
 * it, and a count of open sockets. The relay listens on loopback, records each connection's
 * request and keepalives, and answers as currently set. One mutex guards settings and records, so
 * a test can change or read them while connections are served. A test builds the relay from its
 * I/O threads and certificate, then dials with session_server() for the port and trusting() for
 * the same certificate. The I/O threads must outlive the relay and be stopped before it is
 * destroyed, since its coroutines refer to it.
 */
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <deque>
#include <map>

#include "app/outbound_builder.hpp"
#include "outbound/trojanx/control_connection.hpp"
#include "outbound/trojanx/trojanx_frame.hpp"
#include "smux_test_support.hpp"

namespace tarvonic::testing::session {

namespace smux = tarvonic::testing::smux;
using smux::asio::awaitable;
using Bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;
using asio::ip::tcp;

// The open sockets of this process, as /proc/self/fd shows them.
inline int open_sockets() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  // -1 tells an unreadable directory from a process without sockets.
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
    // readlink() adds no terminating zero, so the text is bounded by the returned length. The
    // entries . and .. aren't links, give -1 and are skipped; the directory's own descriptor
    // doesn't lead to a socket.
    if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:")) {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

// A valid control reply: the UDP server 127.0.0.1:<udp_port>, the session id, one route.
inline outbound::trojanx::TrojanxParams control_reply(std::uint32_t session_id,
                                                      std::uint16_t udp_port = 5000) {
  outbound::trojanx::TrojanxParams p;
  p.address = {127, 0, 0, 1};
  p.port = udp_port;
  // Highest byte first: 256 becomes 0, 0, 1, 0.
  p.session_id = {
      static_cast<std::uint8_t>(session_id >> 24), static_cast<std::uint8_t>(session_id >> 16),
      static_cast<std::uint8_t>(session_id >> 8), static_cast<std::uint8_t>(session_id)};
  p.routes = {{"line_1", 2}};
  p.private_key = Bytes(32, 0x5a);
  return p;
}

inline Bytes frame_of(const outbound::trojanx::TrojanxParams& p) {
  // Dereferenced without a check, so `p` must be something the encoder accepts.
  return *outbound::trojanx::encode_trojanx_frame(p);
}

// The relay side of control connections, in the test's process: TLS, the request, a reply, then
// keepalives answered, ignored or cut as the test chooses.
class ControlRelay {
 public:
  // In each mode the relay first reads and records the keepalive; the mode decides what follows.
  enum class Keepalive { Answer, Stall, Close };

  // Both keep their length prefixes, so a test can compare them directly with encoded messages.
  struct Connection {
    Bytes request;
    std::vector<Bytes> keepalives;
  };

  ControlRelay(smux::IoThreads& io, const smux::CertFiles& cert)
      : io_(io),
        ssl_(asio::ssl::context::tls_server),
        acceptor_(io.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    ssl_.use_certificate_chain_file(cert.cert);
    ssl_.use_private_key_file(cert.key, asio::ssl::context::pem);
    // Started in the constructor's body, when the members declared after the acceptor are
    // initialised too.
    asio::co_spawn(io.executor(), accept_loop(), asio::detached);
  }
  ~ControlRelay() {
    boost::system::error_code ec;
    // Makes the pending accept fail, which ends accept_loop(). Connections already being served
    // aren't ended by this.
    acceptor_.close(ec);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void set_reply(Bytes reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  void set_close_after_reply(bool close) {
    std::lock_guard lock(mutex_);
    close_after_reply_ = close;
  }
  void set_keepalive(Keepalive mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  // Counts each connection since the start, including closed ones and those whose handshake
  // failed.
  int accepted() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
  }
  int open() const { return open_.load(); }
  // Returns a copy, because the serving coroutines go on adding to the records.
  std::vector<Connection> connections() const {
    std::lock_guard lock(mutex_);
    return {connections_.begin(), connections_.end()};
  }

 private:
  using Stream = asio::ssl::stream<tcp::socket>;

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handshake, so a client that fails there still shows up, with an
        // empty request. The index stays valid because records are not removed.
        connections_.emplace_back();
        index = connections_.size() - 1;
      }
      asio::co_spawn(asio::make_strand(io_.executor()), serve(std::move(sock), index),
                     asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket sock, std::size_t index) {
    ++open_;
    Stream s(std::move(sock), ssl_);
    // I/O errors make body() return instead of throwing, so the close and the decrement follow
    // each of its exits.
    co_await body(s, index);
    boost::system::error_code ec;
    s.lowest_layer().close(ec);
    // Comes after the close, so a connection no longer counted as open has its relay socket
    // closed.
    --open_;
  }

  awaitable<void> body(Stream& s, std::size_t index) {
    auto [hs] = co_await s.async_handshake(Stream::server, asio::as_tuple(asio::use_awaitable));
    if (hs) co_return;
    // Five bytes of tag and two of length. The length has its high byte first: 00 1F reads as 31.
    Bytes head(7);
    auto [e1, n1] =
        co_await asio::async_read(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (e1) co_return;
    Bytes params(static_cast<std::size_t>(head[5] << 8 | head[6]));
    auto [e2, n2] =
        co_await asio::async_read(s, asio::buffer(params), asio::as_tuple(asio::use_awaitable));
    if (e2) co_return;
    Bytes reply;
    bool close_after_reply;
    {
      std::lock_guard lock(mutex_);
      head.insert(head.end(), params.begin(), params.end());
      // Stored before the reply goes out, so a client that has the reply can rely on the record
      // being complete.
      connections_[index].request = head;
      // Copied out so that the lock isn't held during the write and set_reply() can't change the
      // buffer being sent.
      reply = reply_;
      close_after_reply = close_after_reply_;
    }
    auto [e3, n3] =
        co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (e3 || close_after_reply) co_return;
    for (;;) {
      Bytes len(2);
      auto [e4, n4] =
          co_await asio::async_read(s, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
      if (e4) co_return;
      // A bare 0000 gives an empty body, and the recorded keepalive is then just its two length
      // bytes.
      Bytes msg(static_cast<std::size_t>(len[0] << 8 | len[1]));
      auto [e5, n5] =
          co_await asio::async_read(s, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
      if (e5) co_return;
      Keepalive mode;
      {
        std::lock_guard lock(mutex_);
        len.insert(len.end(), msg.begin(), msg.end());
        connections_[index].keepalives.push_back(len);
        // Read anew for each message, so set_keepalive() also affects connections that are already
        // open.
        mode = mode_;
      }
      if (mode == Keepalive::Close) co_return;
      // Going back to the read keeps the connection open without an answer and notices when the
      // client closes it.
      if (mode == Keepalive::Stall) continue;
      // A length of 2 followed by that many bytes.
      Bytes answer{0, 2, 'o', 'k'};
      auto [e6, n6] =
          co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (e6) co_return;
    }
  }

  smux::IoThreads& io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  Bytes reply_ = frame_of(control_reply(7));
  Keepalive mode_ = Keepalive::Answer;
  bool close_after_reply_ = false;
  std::deque<Connection> connections_;
  std::atomic<int> open_{0};
};

inline std::shared_ptr<const app::SessionServer> session_server(
    std::uint16_t port, std::string server_name = "relay.test", std::string client_version = "") {
  // The address to dial is independent of the server name, so a test can pass an unusable name and
  // still reach the relay.
  auto remote = std::make_shared<outbound::RemoteServerAddr>(
      Address(SocketAddr(asio::ip::address_v4::loopback(), port)), std::nullopt);
  return std::make_shared<const app::SessionServer>(app::SessionServer{
      std::move(server_name), "pw", std::move(client_version), std::move(remote)});
}

// The control connections' TLS client that trusts the test relay's own certificate: the
// connections are always certificate-checked, so the tests hand in their roots.
inline outbound::trojanx::ControlTlsConfig trusting(const smux::CertFiles& cert) {
  auto store = outbound::tls::load_root_store(cert.cert);
  // The function returns a value and can't report a test failure, so a broken setup ends the
  // process.
  if (!store) std::abort();
  auto config = outbound::trojanx::make_control_tls_config(*store);
  // Gives up this function's reference once the configuration has been built, and before the check
  // below, so it is released in either case.
  X509_STORE_free(*store);
  if (!config) std::abort();
  return std::move(*config);
}

}  // namespace tarvonic::testing::session
