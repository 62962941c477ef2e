/*
 * Runs the transparent inbound: redirected TCP connections become dispatcher sessions, and
 * redirected UDP datagrams go into a table of associations keyed by client. The server's mode
 * picks one side or races both, so that the end of either ends the other. On the TCP side the
 * accept loops hand accepted connections to detached tasks that look up the destination and
 * dispatch. On the UDP side three loops share the table on one strand, while replies leave through
 * TproxyUdpWriter, which caches bound sockets by source address. Stopping is reported as an
 * Interrupted error.
 */
#include "inbound/tproxy/tproxy_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "association/udp_association.hpp"
#include "association/udp_association_manager.hpp"
#include "common/async.hpp"
#include "context/context.hpp"
#include "context/workers.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "inbound/listener/listen_socket.hpp"
#include "inbound/listener/tcp_stream.hpp"
#include "session/session.hpp"

namespace tarvonic::inbound::tproxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kAcceptErrorPause{1};
constexpr std::chrono::seconds kExpiryPeriod{10};
// A UDP length field is 16 bits and counts its 8-byte header, so a payload of at most 65527 bytes
// fits whole.
constexpr std::size_t kReceiveBuffer = 65536;

using common::cancelled;
using common::runtime_executor;

Error stopped() { return Error(ErrorKind::Interrupted, "tproxy server stopped"); }

const Context& context_of(const TproxyServer& server) {
  return *server.dispatcher->core()->context;
}

// Datagrams in, each to its client's association; a datagram that cannot be queued is dropped.
asio::awaitable<Result<void>> relay_datagrams(udp::socket& socket,
                                              association::UdpAssociationManager& table) {
  // With throwing turned off, a cancel shows up through cancelled() and error results, and the
  // loop must check after its waits to stop.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  for (;;) {
    auto d = co_await TproxyPlatform::recv_udp(socket, buf);
    // Checked before d, because a cancelled wait also makes recv_udp fail and would otherwise be
    // returned as a socket error.
    if (co_await cancelled()) co_return fail(stopped());
    if (!d) {
      // A datagram without its destination says nothing about the socket; anything else does.
      if (d.error().kind() == ErrorKind::NotFound) continue;
      co_return std::unexpected(d.error());
    }
    Address target(unmap_v4(d->destination));
    SocketAddr client = unmap_v4(d->client);
    auto sent = table.send(client, target, std::span(buf).first(d->len));
    if (!sent) {
      TV_DEBUG(kTproxyTarget, "udp packet relay {} -> {} with {} bytes failed, error: {}",
               to_string(client), target.to_string(), d->len, sent.error().text());
    }
  }
}

asio::awaitable<Result<void>> refresh_associations(association::KeepAliveChannel& keepalive,
                                                   association::UdpAssociationManager& table) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto [ec, client] = co_await keepalive.async_receive(kAwait);
    if (ec || co_await cancelled()) co_return fail(stopped());
    table.keep_alive(client);
  }
}

asio::awaitable<Result<void>> expire_associations(association::UdpAssociationManager& table) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The period starts again after each clean-up, so the gap between passes is ten seconds plus
    // the time a pass takes.
    timer.expires_after(kExpiryPeriod);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec || co_await cancelled()) co_return fail(stopped());
    table.clean_expired();
  }
}

// The three sources of the relay, run on one strand so that the table is used by one of them at
// a time; the associations run on `ex`.
asio::awaitable<Result<void>> relay_body(std::shared_ptr<const TproxyServer> server,
                                         udp::socket socket, asio::any_io_executor ex) {
  auto keepalive =
      std::make_shared<association::KeepAliveChannel>(ex, association::kKeepAliveCapacity);
  auto idle = server->udp_expiry.value_or(association::kDefaultIdleLimit);
  association::UdpAssociationManager table(
      ex, idle, server->udp_capacity, server->dispatcher->core(), server->dispatcher,
      std::make_shared<TproxyUdpWriter>(idle), keepalive, association::kTproxyInbound);
  // Each loop returns its error as a value, which || takes as a finish: it cancels the other two
  // and waits for them. That wait lets them borrow socket, table and keepalive from this frame.
  auto ended = co_await (relay_datagrams(socket, table) ||
                         refresh_associations(*keepalive, table) || expire_associations(table));
  keepalive->close();
  co_return std::visit([](auto& r) { return Result<void>(std::move(r)); }, ended);
}

}  // namespace

asio::awaitable<Result<void>> TproxyServer::run(std::shared_ptr<const TproxyServer> server,
                                                app::ServerAddr listen) {
  switch (server->mode) {
    case Mode::Tcp:
      co_return co_await TproxyTcpListener::run(server, listen);
    case Mode::Udp:
      co_return co_await TproxyUdpRelay::run(server, listen);
    case Mode::TcpAndUdp:
      break;
  }
  // A side that fails, for example because its port cannot be bound, also brings the other down,
  // and its error becomes the result.
  auto ended =
      co_await (TproxyTcpListener::run(server, listen) || TproxyUdpRelay::run(server, listen));
  co_return std::visit([](auto& r) { return Result<void>(std::move(r)); }, ended);
}

asio::awaitable<Result<void>> TproxyTcpListener::run(std::shared_ptr<const TproxyServer> server,
                                                     app::ServerAddr listen) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = runtime_executor(co_await asio::this_coro::executor);
  using Listeners = std::vector<tcp::acceptor>;
  std::function<Result<Listeners>(const SocketAddr&)> bind = [&](const SocketAddr& a) {
    return TproxyPlatform::listen_tcp(all_workers(ex), a, server->options);
  };
  auto acceptors =
      co_await listener::bind_listen_addr<Listeners>(listen, context_of(*server), bind);
  if (!acceptors) co_return std::unexpected(acceptors.error());
  boost::system::error_code ec;
  auto local = acceptors->front().local_endpoint(ec);
  if (ec) co_return fail(Error::from_code(ec));
  TV_INFO(kTproxyTarget, "tarvonic TCP TProxy listening on {}",
          to_string(SocketAddr(local.address(), local.port())));
  const std::size_t count = acceptors->size();
  co_return co_await listener::run_per_listener(
      *acceptors, [&](tcp::acceptor& a) { return accept_loop(a, count, server); });
}

asio::awaitable<Result<void>> TproxyTcpListener::accept_loop(
    tcp::acceptor& acceptor, std::size_t listeners, std::shared_ptr<const TproxyServer> server) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Chosen before the accept, which takes it; the client's task is then spawned on the same
    // worker.
    auto worker = listener::serving_worker(acceptor, listeners, ex);
    auto accepted = co_await listener::accept_cloexec(acceptor, worker);
    if (co_await cancelled()) co_return fail(stopped());
    if (!accepted) {
      TV_ERROR(kTproxyTarget, "accept failed with error: {}", accepted.error().text());
      // A lasting error such as running out of descriptors would fail at once again, so the pause
      // keeps the loop from spinning.
      asio::steady_timer pause(ex, kAcceptErrorPause);
      co_await pause.async_wait(kAwait);
      continue;
    }
    TV_TRACE(kTproxyTarget, "got connection {}", to_string(accepted->second));
    // Detached: the client's task neither is waited for nor ends with the listener.
    asio::co_spawn(worker,
                   handle_client(std::move(accepted->first), accepted->second, server->dispatcher),
                   asio::detached);
  }
}

// Owns its stream and a share of the dispatcher, because it can outlive the accept loop that
// started it.
asio::awaitable<void> TproxyTcpListener::handle_client(
    tcp::socket stream, SocketAddr client, std::shared_ptr<dispatcher::Dispatcher> dispatcher) {
  auto destination = TproxyPlatform::tcp_destination(stream);
  if (!destination) {
    // Returning destroys the stream and so closes the connection: the client sees an end without
    // data.
    TV_DEBUG(kTproxyTarget, "TCP redirect client, error: {}", destination.error().text());
    co_return;
  }
  Session session = Session::new_tcp(unmap_v4(client), Address(unmap_v4(*destination)),
                                     std::string(kTproxyInboundName));
  inbound::listener::TcpStream inbound(std::move(stream));
  auto done = co_await dispatcher->dispatch_tcp(session, inbound);
  if (!done) TV_DEBUG(kTproxyTarget, "TCP redirect client, error: {}", done.error().text());
}

asio::awaitable<Result<void>> TproxyUdpRelay::run(std::shared_ptr<const TproxyServer> server,
                                                  app::ServerAddr listen) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = runtime_executor(co_await asio::this_coro::executor);
  std::function<Result<udp::socket>(const SocketAddr&)> bind = [&](const SocketAddr& a) {
    return TproxyPlatform::bind_udp(ex, a);
  };
  auto socket = co_await listener::bind_listen_addr<udp::socket>(listen, context_of(*server), bind);
  if (!socket) co_return std::unexpected(socket.error());
  auto strand = asio::make_strand(ex);
  // The socket moves into the relay's frame, and this coroutine resumes on its own executor when
  // the relay has ended.
  co_return co_await asio::co_spawn(strand, relay_body(server, std::move(*socket), ex),
                                    asio::use_awaitable);
}

asio::awaitable<Result<void>> TproxyUdpWriter::send_to(std::span<const std::uint8_t> data,
                                                       const Address& from, const SocketAddr& to) {
  // A socket cannot be bound to a name, so this is refused before the cache is touched.
  if (from.is_domain()) co_return fail(ErrorKind::InvalidInput, std::string(kTproxyDomainSource));
  const SocketAddr source = to_v6_form(from.socket_addr());
  // This share keeps the descriptor open for the send below, even if another call expires the
  // cache entry once the lock is gone.
  std::shared_ptr<common::UniqueFd> socket;
  {
    // Covers lookup, bind and insert together, so two calls for a new source cannot both bind it.
    // Nothing is awaited while it is held.
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    sockets_.remove_expired(now);
    if (auto* found = sockets_.get(source, now)) {
      socket = *found;
    } else {
      auto made = TproxyPlatform::bind_udp_reply(source);
      if (!made) co_return std::unexpected(made.error());
      socket = std::make_shared<common::UniqueFd>(std::move(*made));
      sockets_.insert(source, socket, now);
    }
  }
  // Sent outside the lock; send_udp_reply turns the client's address back into IPv4 when the
  // socket is IPv4.
  co_return TproxyPlatform::send_udp_reply(*socket, data, to_v6_form(to));
}

std::size_t TproxyUdpWriter::sockets() const {
  std::lock_guard lock(mutex_);
  return sockets_.size();
}

}  // namespace tarvonic::inbound::tproxy
