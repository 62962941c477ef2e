#include "app/inbound/dns/dns_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "context/workers.hpp"
#include "dravik-tracing/log.hpp"
#include "dravik/net/sys.hpp"
#include "session/address.hpp"

namespace tarvonic::app::inbound::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using tarvonic::dns::Message;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "tarvonic::app::inbound::dns";
constexpr int kBacklog = 1024;
constexpr auto kRetryDelay = std::chrono::milliseconds(500);
constexpr auto kAwaitable = asio::as_tuple(asio::use_awaitable);

using HandlePtr = std::shared_ptr<app::dns::DnsHandle>;

// Standard text of a socket address: 1.2.3.4:53, [::1]:53.
template <class Endpoint>
std::string text(const Endpoint& ep) {
  return tarvonic::to_string(SocketAddr(ep.address(), ep.port()));
}

// Hands a fresh close-on-exec socket to an Asio socket object.
template <class Socket>
Result<void> open_into(Socket& s, const asio::ip::address& addr, int type) {
  auto fd = net::open_socket(addr.is_v4() ? net::Family::V4 : net::Family::V6, type);
  if (!fd) return fail(fd.error());
  boost::system::error_code ec;
  using Protocol = typename Socket::protocol_type;
  s.assign(addr.is_v4() ? Protocol::v4() : Protocol::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return fail(Error::from_code(ec));
  }
  return {};
}

template <class Socket>
Result<void> bind_listen_addr(Socket& s, const SocketAddr& addr) {
  if (addr.address().is_v6() && addr.address().is_unspecified()) {
    return net::bind_dual_stack(s.native_handle(), addr.address(), addr.port(), false);
  }
  boost::system::error_code ec;
  s.bind({addr.address(), addr.port()}, ec);
  if (ec) return fail(Error::from_code(ec));
  return {};
}

Result<tcp::acceptor> open_tcp(asio::any_io_executor ex, const SocketAddr& addr) {
  tcp::acceptor acceptor(ex);
  if (auto r = open_into(acceptor, addr.address(), SOCK_STREAM); !r) return fail(r.error());
  boost::system::error_code ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(Error::from_code(ec));
  if (auto r = bind_listen_addr(acceptor, addr); !r) return fail(r.error());
  acceptor.listen(kBacklog, ec);
  if (ec) return fail(Error::from_code(ec));
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail(Error::from_code(ec));
  TV_INFO(kTarget, "Local DNS server TCP listening on {}", text(local));
  return acceptor;
}

// `shared`: one of several sockets on the same address, one per worker, among which the
// system spreads the queries.
Result<std::shared_ptr<udp::socket>> open_udp(asio::any_io_executor ex, const SocketAddr& addr,
                                              bool shared) {
  auto socket = std::make_shared<udp::socket>(ex);
  if (auto r = open_into(*socket, addr.address(), SOCK_DGRAM); !r) return fail(r.error());
  if (shared) {
    int on = 1;
    if (::setsockopt(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
      return fail(Error::from_errno(errno));
    }
  }
  if (auto r = bind_listen_addr(*socket, addr); !r) return fail(r.error());
  boost::system::error_code ec;
  auto local = socket->local_endpoint(ec);
  if (ec) return fail(Error::from_code(ec));
  TV_INFO(kTarget, "Local DNS server UDP listening on {}", text(local));
  return socket;
}

// Accepts with accept4 so every connection is close-on-exec from its first instant.
// The connection's socket runs on `ex`.
asio::awaitable<Result<tcp::socket>> accept(tcp::acceptor& acceptor, tcp::endpoint& peer,
                                            asio::any_io_executor ex) {
  while (true) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      tcp::socket s(ex);
      boost::system::error_code ec;
      std::size_t copied = std::min<std::size_t>(len, peer.capacity());
      std::memcpy(peer.data(), &ss, copied);
      peer.resize(copied);
      s.assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return fail(Error::from_code(ec));
      }
      co_return std::move(s);
    }
    int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) co_return fail(Error::from_errno(e));
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwaitable);
    if (ec) co_return fail(Error::from_code(ec));
  }
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kRetryDelay);
  co_await timer.async_wait(kAwaitable);
}

void spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) TV_ERROR(kTarget, "DNS server task ended by an exception");
  });
}

asio::awaitable<void> tcp_loop(tcp::acceptor& acceptor, HandlePtr handle) {
  while (!co_await cancelled()) {
    tcp::endpoint peer;
    // Each connection runs on a strand of the next worker: its stream is used by that task alone.
    auto strand = asio::make_strand(next_worker(acceptor.get_executor()));
    auto stream = co_await accept(acceptor, peer, strand);
    if (stream) {
      int off = 0;
      if (::setsockopt(stream->native_handle(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof(off)) != 0) {
        stream = fail(Error::from_errno(errno));
      }
    }
    if (!stream) {
      if (co_await cancelled()) break;
      TV_ERROR(kTarget, "DNS tcp server accept error: {}", stream.error().chain_text());
      co_await pause();
      continue;
    }
    spawn(strand, DnsServer::handle_tcp_connection(std::move(*stream), peer, handle));
  }
}

asio::awaitable<void> udp_loop(std::shared_ptr<udp::socket> socket, HandlePtr handle) {
  std::array<std::uint8_t, DnsServer::kUdpBufferLen> buf;
  while (!co_await cancelled()) {
    udp::endpoint sender;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), sender, kAwaitable);
    if (ec) {
      if (co_await cancelled()) break;
      TV_ERROR(kTarget, "DNS udp server recv_from error: {}", ec.message());
      co_await pause();
      continue;
    }
    auto request = Message::decode(std::span<const std::uint8_t>(buf.data(), n));
    if (!request) {
      TV_ERROR(kTarget, "DNS udp {} query message parse error: {}", text(sender),
               request.error().text());
      continue;
    }
    // Query tasks share the socket with this loop, so they run on its executor.
    spawn(socket->get_executor(),
          DnsServer::handle_udp_query(socket, sender, std::move(*request), handle));
  }
}

// Reads exactly `buf` within the idle limit; a time-out reads as kind timed out.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_exact(
    tcp::socket& s, asio::mutable_buffer buf) {
  asio::steady_timer timer(s.get_executor(), DnsServer::kTcpIdleLimit);
  auto r = co_await (asio::async_read(s, buf, kAwaitable) || timer.async_wait(kAwaitable));
  if (r.index() == 1) co_return std::pair{make_error_code(asio::error::timed_out), std::size_t{0}};
  auto [ec, n] = std::get<0>(r);
  co_return std::pair{ec, n};
}

}  // namespace

asio::awaitable<Result<void>> DnsServer::run(std::string listen, HandlePtr handle) {
  auto addr = parse_socket_addr(listen);
  if (!addr) co_return fail(ErrorKind::InvalidInput, "invalid socket address syntax");
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = open_tcp(ex, *addr);
  if (!acceptor) co_return fail(acceptor.error());
  // A UDP socket per worker, each answered on its own worker; the first one's port is the
  // others' too when the listen address leaves it to the system.
  auto workers = all_workers(ex);
  const bool shared = workers.size() > 1;
  std::vector<std::shared_ptr<udp::socket>> sockets;
  SocketAddr bind_at = *addr;
  for (const auto& worker : workers) {
    // Query tasks share the socket with its loop: a worker's one thread keeps them apart, a
    // context of several threads needs a strand.
    asio::any_io_executor socket_ex = worker;
    if (!on_worker(worker)) socket_ex = asio::make_strand(worker);
    auto socket = open_udp(socket_ex, bind_at, shared);
    if (!socket) co_return fail(socket.error());
    boost::system::error_code ec;
    auto local = (*socket)->local_endpoint(ec);
    if (ec) co_return fail(Error::from_code(ec));
    bind_at = SocketAddr(bind_at.address(), local.port());
    sockets.push_back(std::move(*socket));
  }
  using Loop = decltype(asio::co_spawn(ex, udp_loop(nullptr, nullptr), asio::deferred));
  std::vector<Loop> loops;
  for (const auto& socket : sockets) {
    loops.push_back(
        asio::co_spawn(socket->get_executor(), udp_loop(socket, handle), asio::deferred));
  }
  auto udp_loops = asio::experimental::make_parallel_group(std::move(loops))
                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // No loop ends by itself; they stop together when the task is cancelled.
  co_await (tcp_loop(*acceptor, handle) || std::move(udp_loops));
  co_return fail(ErrorKind::Interrupted, "DNS server stopped");
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> DnsServer::answer(
    const Message& request, HandlePtr handle, std::string_view who) {
  using Reply = std::optional<std::vector<std::uint8_t>>;
  if (request.header.response) {
    TV_DEBUG(kTarget, "DNS {} sent a response, not a query: dropped", who);
    co_return Reply{};
  }
  auto answer = co_await handle->handle(request);
  if (!answer) co_return fail(answer.error());
  auto wire = answer->encode();
  if (!wire) co_return Reply{};
  co_return Reply{std::move(*wire)};
}

asio::awaitable<void> DnsServer::handle_udp_query(std::shared_ptr<udp::socket> socket,
                                                  udp::endpoint sender, Message request,
                                                  HandlePtr handle) {
  const std::string who = text(sender);
  auto wire = co_await answer(request, std::move(handle), who);
  if (!wire) {
    TV_ERROR(kTarget, "DNS {} lookup error: {}", who, wire.error().chain_text());
    co_return;
  }
  if (!*wire) co_return;
  co_await socket->async_send_to(asio::buffer(**wire), sender, kAwaitable);
}

asio::awaitable<void> DnsServer::handle_tcp_connection(tcp::socket stream, tcp::endpoint peer,
                                                       HandlePtr handle) {
  std::array<std::uint8_t, 2> len_buf;
  const std::string who = text(peer);
  while (true) {
    auto [lec, got] = co_await read_exact(stream, asio::buffer(len_buf));
    if (lec == asio::error::eof && got == 0) {
      TV_TRACE(kTarget, "DNS tcp connection {} closed", who);
      co_return;
    }
    if (lec == asio::error::timed_out) {
      TV_TRACE(kTarget, "DNS tcp connection {} closed", who);
      co_return;
    }
    if (lec) {
      TV_ERROR(kTarget, "DNS tcp {} read length error: {}", who,
               lec == asio::error::eof ? std::string("early eof") : lec.message());
      co_return;
    }
    std::size_t len = (std::size_t{len_buf[0]} << 8) | len_buf[1];
    // Room for this message only, once its length is known: an idle connection holds none.
    std::vector<std::uint8_t> message(len);
    auto [mec, n] = co_await read_exact(stream, asio::buffer(message));
    if (mec) {
      TV_ERROR(kTarget, "DNS tcp {} read message error: {}", who,
               mec == asio::error::eof ? std::string("early eof") : mec.message());
      co_return;
    }
    auto request = Message::decode(std::span<const std::uint8_t>(message.data(), len));
    if (!request) {
      TV_ERROR(kTarget, "DNS tcp {} parse message error: {}", who, request.error().text());
      co_return;
    }
    auto reply = co_await answer(*request, handle, who);
    if (!reply) {
      TV_ERROR(kTarget, "DNS tcp {} lookup error: {}", who, reply.error().chain_text());
      co_return;
    }
    // A response sent to us is dropped and the next message read.
    if (!*reply && request->header.response) continue;
    if (!*reply) co_return;
    const std::vector<std::uint8_t>& wire = **reply;
    std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(wire.size() >> 8),
                                       static_cast<std::uint8_t>(wire.size())};
    std::array<asio::const_buffer, 2> frame{asio::buffer(prefix), asio::buffer(wire)};
    asio::steady_timer timer(stream.get_executor(), kTcpIdleLimit);
    auto w =
        co_await (asio::async_write(stream, frame, kAwaitable) || timer.async_wait(kAwaitable));
    if (w.index() == 1) co_return;
    auto [wec, written] = std::get<0>(w);
    if (wec || written == 0) co_return;
  }
}

}  // namespace tarvonic::app::inbound::dns
