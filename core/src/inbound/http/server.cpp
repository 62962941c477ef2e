/*
 * Binds the listening sockets, accepts client connections and serves the requests of each
 * connection one after another. HttpProxyServer::run binds and supplies an accept loop for a
 * listener; accept_loop spawns serve_connection for an accepted socket and goes back to accepting
 * without waiting for it. serve_connection reads one request header at a time, hands it to
 * HttpDispatcher::dispatch, and goes on for as long as that returns true.
 */
#include "inbound/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include "context/context.hpp"
#include "context/workers.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "inbound/http/dispatcher.hpp"
#include "inbound/http/kept_origin.hpp"

namespace tarvonic::inbound::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kAcceptErrorPause{1};

// The parameters are taken by value because the task is spawned detached: its frame has to own the
// socket, the settings and a share of the dispatcher.
asio::awaitable<void> serve_connection(tcp::socket socket, SocketAddr peer,
                                       HttpServerSettings settings,
                                       std::shared_ptr<dispatcher::Dispatcher> dispatcher) {
  beast::tcp_stream stream(std::move(socket));
  // Outlives the single request: a read may take in bytes beyond the header, such as body data or
  // the next request, and they have to be there for whoever reads next.
  beast::flat_buffer buffer;
  KeptOrigin kept;
  for (;;) {
    // A new parser each round, since a Beast parser handles one message only.
    RequestHeaderParser parser;
    // The body streams through in pieces; its length alone is no reason to refuse it.
    parser.body_limit(boost::none);
    // Set once for the whole header, so a client that sends it byte by byte gains no extra time.
    stream.expires_after(settings.header_timeout);
    auto [ec, n] =
        co_await bh::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      TV_DEBUG(kServerTarget, "connection {} ended: {}", to_string(peer), ec.message());
      co_return;
    }
    // Without this the header's deadline would run on and cut off a long body or a slow response.
    stream.expires_never();
    // HTTP/1 only: an HTTP/2 preface is not served.
    if (parser.get().version() >= 20) co_return;
    bool again = co_await HttpDispatcher::dispatch(stream, buffer, parser, peer, dispatcher,
                                                   settings.header_timeout, kept);
    if (!again) co_return;
  }
}

}  // namespace

namespace {

// Takes the connections of one listener until the server is stopped.
asio::awaitable<Result<void>> accept_loop(tcp::acceptor& acceptor, std::size_t listeners,
                                          HttpServerSettings settings,
                                          std::shared_ptr<dispatcher::Dispatcher> dispatcher) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // The connection and everything it opens stay on one worker.
    auto worker = listener::serving_worker(acceptor, listeners, ex);
    auto accepted = co_await listener::accept_cloexec(acceptor, worker);
    if (!accepted) {
      auto kind = accepted.error().kind();
      // These errors concern one connection that broke before it was taken. The listener still
      // works, so the loop goes on without a pause.
      if (kind == ErrorKind::ConnectionRefused || kind == ErrorKind::ConnectionAborted ||
          kind == ErrorKind::ConnectionReset) {
        TV_DEBUG(kServerTarget, "accept error: {}", accepted.error().text());
        continue;
      }
      // A stop also shows up as a failed accept, so it is told apart here before the error is
      // logged and retried.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return fail(ErrorKind::Interrupted, "HTTP server stopped");
      }
      TV_ERROR(kServerTarget, "accept error: {}", accepted.error().text());
      // An error that lasts, such as having no file descriptors left, would return at once on
      // every try; the pause keeps the loop from spinning and flooding the log.
      asio::steady_timer pause(ex, kAcceptErrorPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(
        worker,
        serve_connection(std::move(accepted->first), accepted->second, settings, dispatcher),
        asio::detached);
  }
}

}  // namespace

asio::awaitable<Result<void>> HttpProxyServer::run(
    app::ServerAddr listen, HttpServerSettings settings,
    std::shared_ptr<dispatcher::Dispatcher> dispatcher) {
  auto ex = co_await asio::this_coro::executor;
  // HTTP clients get keep-alive probes also when no interval is configured.
  listener::InboundSocketOptions accepted_options = settings.options;
  accepted_options.keep_alive = accepted_options.keep_alive.value_or(kDefaultKeepAlive);
  using Listeners = std::vector<tcp::acceptor>;
  // Captures by reference, which holds because this coroutine's frame keeps ex and
  // accepted_options alive while it awaits the bind below.
  std::function<Result<Listeners>(const SocketAddr&)> bind = [&](const SocketAddr& a) {
    return listener::bind_tcp_listeners(all_workers(ex), a, accepted_options);
  };
  auto acceptors =
      co_await listener::bind_listen_addr<Listeners>(listen, *dispatcher->core()->context, bind);
  if (!acceptors) {
    // A failed name resolution carries its own text and is not logged here.
    const Error& e = acceptors.error();
    if (e.kind() == ErrorKind::NameResolution) co_return std::unexpected(e);
    if (e.text() == listener::kResolvedEmptyAddress) co_return std::unexpected(e);
    TV_ERROR(kServerTarget, "failed to bind HTTP server, error: {}", e.text());
    co_return fail(ErrorKind::InvalidInput, e.text());
  }
  boost::system::error_code ec;
  // Asked of the socket, not taken from the configuration, so the log shows the port the system
  // chose when port 0 was requested.
  auto local = acceptors->front().local_endpoint(ec);
  if (ec) {
    TV_ERROR(kServerTarget, "HTTP server failed to take over its socket, error: {}", ec.message());
    co_return fail(ErrorKind::InvalidInput, ec.message());
  }
  TV_INFO(kServerTarget, "tarvonic HTTP listening on {}",
          to_string(SocketAddr(local.address(), local.port())));
  const std::size_t count = acceptors->size();
  // Awaited here, not spawned: the accept loops hold references to the acceptors in this frame,
  // which must stay until they end.
  co_return co_await listener::run_per_listener(
      *acceptors, [&](tcp::acceptor& a) { return accept_loop(a, count, settings, dispatcher); });
}

}  // namespace tarvonic::inbound::http
