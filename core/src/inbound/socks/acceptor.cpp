/*
 * Binds the SOCKS listening sockets, accepts clients and serves each as SOCKS4 or SOCKS5. Control
 * starts in run, which binds the listen address for all workers and runs accept_loop on every
 * listening socket; each accepted connection becomes a coroutine of its own in handle_client. That
 * reads the first bytes under a handshake deadline, picks the handler by the version byte and
 * passes those bytes on, since they may already hold more of the handshake. The server settings
 * are shared by reference count, so a client still being served keeps them alive after the
 * acceptor has stopped.
 */
#include "inbound/socks/acceptor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "common/async.hpp"
#include "context/context.hpp"
#include "context/workers.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "inbound/listener/buffered_reader.hpp"
#include "inbound/listener/tcp_stream.hpp"
#include "inbound/socks/handshake_deadline.hpp"
#include "inbound/socks/socks4.hpp"
#include "inbound/socks/socks5.hpp"
#include "transport/socks4/codec.hpp"
#include "transport/socks5/codec.hpp"
#include "transport/socks5/stream_read.hpp"

namespace tarvonic::inbound::socks {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kAcceptErrorPause{1};

// What the client sent first, at least its version byte, in one read that the handler then
// goes on from; an end before it is an "unexpected end of file".
constexpr std::size_t kFirstRead = 512;

// The buffer is cut to the bytes that arrived and an empty read becomes an error, so a successful
// result has at least one byte and the caller may take front() of it.
awaitable<Result<std::vector<std::uint8_t>>> read_first(inbound::listener::TcpStream& stream) {
  std::vector<std::uint8_t> first(kFirstRead);
  auto n = co_await stream.read(first);
  if (!n) co_return std::unexpected(n.error());
  if (*n == 0) co_return fail(ErrorKind::UnexpectedEof, transport::kEarlyEof);
  first.resize(*n);
  co_return first;
}

using common::cancelled;

}  // namespace

// An explicit relay address wins, even when the mode has no UDP; otherwise the listen address
// serves when the mode has UDP. An empty result makes the SOCKS5 handler refuse UDP ASSOCIATE.
std::optional<app::ServerAddr> udp_bind_addr(const SocksServer& server,
                                             const app::ServerAddr& listen) {
  if (server.udp_relay_addr) return server.udp_relay_addr;
  if (has_udp(server.mode)) return listen;
  return std::nullopt;
}

awaitable<Result<void>> SocksTcpAcceptor::run(std::shared_ptr<const SocksServer> server,
                                              app::ServerAddr listen) {
  auto ex = co_await asio::this_coro::executor;
  using Listeners = std::vector<tcp::acceptor>;
  std::function<Result<Listeners>(const SocketAddr&)> bind = [&](const SocketAddr& a) {
    return listener::bind_tcp_listeners(all_workers(ex), a, server->options);
  };
  auto acceptors = co_await listener::bind_listen_addr<Listeners>(
      listen, *server->dispatcher->core()->context, bind);
  if (!acceptors) co_return std::unexpected(acceptors.error());
  boost::system::error_code ec;
  // The listeners share one address, so the first speaks for them; asking the socket shows the
  // port the system chose when the configured one is 0.
  auto local = acceptors->front().local_endpoint(ec);
  if (ec) co_return fail(Error::from_code(ec));
  TV_INFO(kAcceptorTarget, "tarvonic socks TCP listening on {}",
          to_string(SocketAddr(local.address(), local.port())));
  auto udp_addr = udp_bind_addr(*server, listen);
  const std::size_t count = acceptors->size();
  co_return co_await listener::run_per_listener(
      *acceptors, [&](tcp::acceptor& a) { return accept_loop(a, count, server, udp_addr); });
}

awaitable<Result<void>> SocksTcpAcceptor::accept_loop(tcp::acceptor& acceptor,
                                                      std::size_t listeners,
                                                      std::shared_ptr<const SocksServer> server,
                                                      std::optional<app::ServerAddr> udp_addr) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Each client is one coroutine on one worker, so its own operations never run at once.
    auto worker = listener::serving_worker(acceptor, listeners, ex);
    auto accepted = co_await listener::accept_cloexec(acceptor, worker);
    // Checked before the result: a stop can surface as a failed accept, which would otherwise be
    // logged and retried after the pause.
    if (co_await cancelled()) co_return fail(ErrorKind::Interrupted, "socks acceptor stopped");
    if (!accepted) {
      TV_ERROR(kAcceptorTarget, "accept failed with error: {}", accepted.error().text());
      // A failure that persists, such as running out of descriptors, would otherwise spin this
      // loop and flood the log.
      asio::steady_timer pause(ex, kAcceptErrorPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The completion handler drops the Result because handle_client has already logged any error
    // in it; only an escaped exception is reported here.
    asio::co_spawn(worker,
                   handle_client(std::move(accepted->first), accepted->second, server, udp_addr),
                   [](std::exception_ptr e, const Result<void>&) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       TV_ERROR(kAcceptorTarget, "socks client task failed: {}", ex.what());
                     }
                   });
  }
}

awaitable<Result<void>> SocksTcpAcceptor::handle_client(
    tcp::socket socket, SocketAddr peer, std::shared_ptr<const SocksServer> server,
    std::optional<app::ServerAddr> udp_bind_addr) {
  inbound::listener::TcpStream stream(std::move(socket));
  // Armed before the first read, so a client that connects and stays silent is timed too. Declared
  // after the stream, so it is destroyed first and disarms before the descriptor closes.
  HandshakeDeadline deadline(stream.inner(), server->handshake_timeout);
  auto first = co_await read_first(stream);
  Result<void> result;
  if (!first) {
    result = std::unexpected(first.error());
  } else if (first->front() == transport::socks4::kVersion) {
    result = co_await handle_socks4(stream, peer, *server, deadline, std::move(*first));
  } else if (first->front() == transport::socks5::kVersion) {
    result = co_await Socks5TcpHandler::handle(stream, peer, *server, udp_bind_addr, deadline,
                                               std::move(*first));
  } else {
    TV_ERROR(kAcceptorTarget, "unsupported socks version {:x}", first->front());
    result = fail(ErrorKind::Other, kUnsupportedVersion);
  }
  if (!result) {
    // The watchdog's shutdown reaches the handler as an ordinary end of file or write failure, so
    // the flag tells a timeout apart and the log wraps the original error; the caller still gets
    // the original.
    const Error& e = deadline.expired()
                         ? Error(ErrorKind::TimedOut, "socks handshake timed out", result.error())
                         : result.error();
    TV_ERROR(kAcceptorTarget, "socks5 tcp client handler error: {}", e.text());
  }
  co_return result;
}

}  // namespace tarvonic::inbound::socks
