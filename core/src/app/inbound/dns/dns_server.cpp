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
#include <memory>
#include <vector>

#include "app/dns/server_failure.hpp"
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

// Datagrams taken or sent by one system call at most.
constexpr std::size_t kUdpBatch = 32;

// The answers of one UDP socket. While a batch of received queries is being answered they are
// held, and go out together in one system call when the batch is through; an answer that comes
// later (from an upstream) goes out at once. Used on the socket's executor only.
class UdpOutbox : public std::enable_shared_from_this<UdpOutbox> {
 public:
  explicit UdpOutbox(std::shared_ptr<udp::socket> socket) : socket_(std::move(socket)) {}

  void send(const udp::endpoint& to, std::vector<std::uint8_t> wire) {
    pending_.push_back({to, std::move(wire)});
    if (!holding_) flush();
  }
  void hold() { holding_ = true; }
  void release() {
    holding_ = false;
    flush();
  }

 private:
  struct Reply {
    udp::endpoint to;
    std::vector<std::uint8_t> wire;
  };
  void flush();
  static asio::awaitable<void> drain(std::shared_ptr<UdpOutbox> self);

  std::shared_ptr<udp::socket> socket_;
  std::vector<Reply> pending_;
  bool holding_ = false;
  // Set while a full send buffer makes the answers wait, in order, for room.
  bool draining_ = false;
  std::array<mmsghdr, kUdpBatch> msgs_{};
  std::array<iovec, kUdpBatch> iov_{};
};

void UdpOutbox::flush() {
  if (draining_) return;
  std::size_t done = 0;
  while (done < pending_.size()) {
    const std::size_t count = std::min(pending_.size() - done, kUdpBatch);
    for (std::size_t i = 0; i < count; ++i) {
      Reply& r = pending_[done + i];
      iov_[i] = {r.wire.data(), r.wire.size()};
      msgs_[i].msg_hdr = {};
      msgs_[i].msg_hdr.msg_name = r.to.data();
      msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(r.to.size());
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(socket_->native_handle(), msgs_.data(), static_cast<unsigned>(count),
                          MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
      draining_ = true;
      spawn(socket_->get_executor(), drain(shared_from_this()));
      return;
    }
    // This answer cannot go out; as with one send per answer, its failure is dropped and the
    // rest still go.
    ++done;
  }
  pending_.clear();
}

// Sends the held answers one by one as the socket takes them, then goes back to batches.
asio::awaitable<void> UdpOutbox::drain(std::shared_ptr<UdpOutbox> self) {
  while (!self->pending_.empty()) {
    Reply r = std::move(self->pending_.front());
    self->pending_.erase(self->pending_.begin());
    co_await self->socket_->async_send_to(asio::buffer(r.wire), r.to, kAwaitable);
  }
  self->draining_ = false;
}

// Datagrams received in one batch: the first by an ordinary receive, which waits, the rest by
// one recvmmsg of what is queued behind it.
struct UdpInbox {
  std::array<std::array<std::uint8_t, DnsServer::kUdpBufferLen>, kUdpBatch> bufs;
  std::array<std::size_t, kUdpBatch> lens{};
  std::array<udp::endpoint, kUdpBatch> senders;
  std::array<mmsghdr, kUdpBatch> msgs{};
  std::array<iovec, kUdpBatch> iov{};
  static constexpr int kLookEvery = 16;
  int skip_looks_ = 0;

  UdpInbox() {
    for (std::size_t i = 0; i < kUdpBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_name = senders[i].data();
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Takes what is already queued into slots 1 onwards; how many there are in all. A look that
  // finds nothing costs a system call per query when queries come one at a time, so after one
  // the next few receives do not look; one in kLookEvery still does, to notice a load again. What
  // is not looked for is received by the following ordinary receives, one by one.
  std::size_t receive_more(int fd) {
    if (skip_looks_ > 0) {
      --skip_looks_;
      return 1;
    }
    for (std::size_t i = 1; i < kUdpBatch; ++i) {
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(senders[i].capacity());
    }
    int got;
    do {
      got = ::recvmmsg(fd, &msgs[1], kUdpBatch - 1, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    // A failure here shows again on the next ordinary receive, which reports it.
    if (got <= 0) {
      skip_looks_ = kLookEvery - 1;
      return 1;
    }
    for (int i = 1; i <= got; ++i) {
      // A datagram longer than the buffer arrives cut to it, as with an ordinary receive.
      lens[i] = msgs[i].msg_len;
      senders[i].resize(msgs[i].msg_hdr.msg_namelen);
    }
    return 1 + static_cast<std::size_t>(got);
  }
};

// The chain's answer to a query, encoded; nothing when it does not encode. A failed lookup is
// logged (for the client `who()` names) and answered with a server failure.
template <class Who>
std::optional<std::vector<std::uint8_t>> encoded_answer(const Message& request,
                                                        Result<Message> answer, const Who& who) {
  if (!answer) {
    TV_ERROR(kTarget, "DNS {} lookup error: {}", who(), answer.error().chain_text());
    answer = app::dns::server_failure(request);
  }
  auto wire = answer->encode();
  if (!wire) return std::nullopt;
  return std::move(*wire);
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> chain_answer(
    const Message& request, const HandlePtr& handle, std::string_view who) {
  using Reply = std::optional<std::vector<std::uint8_t>>;
  auto answer = co_await handle->handle(request);
  co_return Reply{encoded_answer(request, std::move(answer), [who] { return who; })};
}

asio::awaitable<void> udp_query(std::shared_ptr<UdpOutbox> outbox, udp::endpoint sender,
                                Message request, HandlePtr handle) {
  auto wire = co_await chain_answer(request, handle, text(sender));
  if (wire && *wire) outbox->send(sender, std::move(**wire));
}

// One datagram of a batch: parsed and handed to a task of its own, as a lookup may wait.
void serve_datagram(const UdpInbox& inbox, std::size_t i,
                    const std::shared_ptr<udp::socket>& socket,
                    const std::shared_ptr<UdpOutbox>& outbox, const HandlePtr& handle) {
  const udp::endpoint& sender = inbox.senders[i];
  auto request =
      Message::decode(std::span<const std::uint8_t>(inbox.bufs[i].data(), inbox.lens[i]));
  if (!request) {
    TV_ERROR(kTarget, "DNS udp {} query message parse error: {}", text(sender),
             request.error().text());
    return;
  }
  if (request->header.response) {
    TV_DEBUG(kTarget, "DNS {} sent a response, not a query: dropped", text(sender));
    return;
  }
  // An answer that needs no wait (hosts, fake-ip) leaves with the batch, without a task.
  if (auto now = handle->answer_now(*request)) {
    if (auto wire = encoded_answer(*request, std::move(*now), [&] { return text(sender); })) {
      outbox->send(sender, std::move(*wire));
    }
    return;
  }
  // Query tasks share the socket with the loop, so they run on its executor.
  spawn(socket->get_executor(), udp_query(outbox, sender, std::move(*request), handle));
}

asio::awaitable<void> udp_loop(std::shared_ptr<udp::socket> socket, HandlePtr handle) {
  auto inbox = std::make_unique<UdpInbox>();
  auto outbox = std::make_shared<UdpOutbox>(socket);
  while (!co_await cancelled()) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(inbox->bufs[0]),
                                                       inbox->senders[0], kAwaitable);
    if (ec) {
      if (co_await cancelled()) break;
      TV_ERROR(kTarget, "DNS udp server recv_from error: {}", ec.message());
      co_await pause();
      continue;
    }
    inbox->lens[0] = n;
    const std::size_t count = inbox->receive_more(socket->native_handle());
    // Lookups that answer at once do so inside `serve_datagram`; their answers leave together.
    outbox->hold();
    for (std::size_t i = 0; i < count; ++i) serve_datagram(*inbox, i, socket, outbox, handle);
    outbox->release();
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
    asio::any_io_executor socket_ex = serial_executor(worker);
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
  co_return co_await chain_answer(request, handle, fmt::format("tcp {}", who));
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
