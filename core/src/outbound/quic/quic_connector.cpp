/*
 * Hands out proxy streams that share QUIC connections, opening a new connection when no listed one
 * can give a stream. A request first drops retired entries, then tries the list oldest first, and
 * only after that resolves the relay, makes the endpoint if there is none, connects and lists the
 * result. The list is guarded by an awaitable lock because it is held across suspensions, while
 * the endpoint and TLS context sit behind a plain mutex that is never held across one. Failures
 * come back as `Result` errors, and a connection is listed only once it has given its first
 * stream.
 */
#include "outbound/quic/quic_connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "component/dialer/udp.hpp"
#include "context/context.hpp"
#include "dravik-tracing/log.hpp"
#include "outbound/quic/quic_connection.hpp"
#include "outbound/quic/quic_endpoint.hpp"
#include "outbound/quic/quic_tls.hpp"
#include "outbound/tls/tls_connector.hpp"
#include "outbound/trojanx/trojanx_outbound.hpp"
#include "outbound/trojanx/trojanx_request.hpp"

namespace tarvonic::outbound::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kLog = "tarvonic::proxy::quic";

}  // namespace

// The lock's channel sits on the system executor because no executor is passed in here; a
// coroutine waiting on it still resumes on its own executor.
QuicConnector::QuicConnector(std::string server_name, Address server,
                             std::shared_ptr<const QuicClientConfig> client_config,
                             std::uint32_t stream_limit, trojanx::TrojanxSettings settings)
    : server_name_(std::move(server_name)),
      server_(std::move(server)),
      client_config_(std::move(client_config)),
      stream_limit_(stream_limit),
      settings_(std::move(settings)),
      list_lock_(asio::system_executor(), 1) {}

// Connections and the endpoint close when the last stream on them ends.
QuicConnector::~QuicConnector() = default;

// Taking the buffered value frees the single slot, which lets a waiting send complete.
// `try_receive` does not wait, so it can run in a destructor. A moved-from lock has a null owner
// and releases nothing.
QuicConnector::ListLock::~ListLock() {
  if (owner) owner->list_lock_.try_receive([](boost::system::error_code) {});
}

// With the slot empty the send completes at once and the caller holds the lock; a second caller's
// send stays pending until the first `ListLock` is destroyed. The lock is not recursive: a
// coroutine that asks again while holding it waits for itself.
awaitable<Result<QuicConnector::ListLock>> QuicConnector::lock_list() {
  auto [ec] = co_await list_lock_.async_send(boost::system::error_code{},
                                             asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_code(ec));
  ListLock held(this);
  // Returning moves `held` into the result and clears the local's owner, so the local's destructor
  // does not release the lock early.
  co_return held;
}

// Returns a copy made under the mutex, since `ensure_endpoint` may be setting the pointer on
// another thread.
std::shared_ptr<QuicEndpoint> QuicConnector::endpoint() const {
  std::lock_guard lock(endpoint_mutex_);
  return endpoint_;
}

// Gives an empty vector when the lock cannot be taken, which looks the same as an empty list. It
// also waits for as long as `stream_from_list` holds the lock for a stream that is still opening.
awaitable<std::vector<QuicConnector::ConnectionState>> QuicConnector::connection_states() {
  std::vector<ConnectionState> out;
  auto held = co_await lock_list();
  if (!held) co_return out;
  for (const auto& e : connections_) {
    out.push_back({e.opened_streams, e.retired, e.connection->is_closed()});
  }
  co_return out;
}

awaitable<Result<ProxyStreamPtr>> QuicConnector::connect(const std::shared_ptr<Context>& context,
                                                         const DialOptions& dial) {
  // On a thread of its own, so a cancelled caller gets an error back instead of an exception
  // in the middle of the list's bookkeeping.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(ex, connect_on_own_thread(context, dial), asio::use_awaitable);
}

// The context and dial options are taken by value, so this coroutine works on its own copies
// rather than on the caller's references.
awaitable<Result<ProxyStreamPtr>> QuicConnector::connect_on_own_thread(
    std::shared_ptr<Context> context, DialOptions dial) {
  // From here on a cancelled wait reports an error code instead of throwing at the next
  // `co_await`.
  co_await asio::this_coro::throw_if_cancelled(false);
  {
    // The inner scope releases the lock before `stream_from_list` takes it again; keeping it would
    // deadlock. Erasing an entry drops only the list's reference, so a retired connection lives on
    // while its streams hold it.
    auto held = co_await lock_list();
    if (!held) co_return fail(held.error());
    std::erase_if(connections_, [](const Entry& e) { return e.retired; });
  }
  auto listed = co_await stream_from_list();
  // Whatever the error was, falling through means trying a new connection. The list lock is free
  // during that work, so overlapping calls can each add one.
  if (listed) co_return listed;

  auto remote = co_await server_address(context);
  if (!remote) co_return fail(remote.error());
  auto ex = co_await asio::this_coro::executor;
  if (auto made = ensure_endpoint(ex, dial); !made) co_return fail(made.error());
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicTlsContext> tls;
  {
    // Both pointers are copied under the mutex and used after it is released, so it is not held
    // across the connect below.
    std::lock_guard lock(endpoint_mutex_);
    endpoint = endpoint_;
    tls = tls_;
  }
  // Shares ownership of the whole client config while pointing at its `transport` member, so the
  // config outlives its use by the connection.
  std::shared_ptr<const QuicTransportConfig> transport(client_config_, &client_config_->transport);
  auto connected =
      co_await QuicConnection::connect(endpoint, *remote, server_name_, tls, std::move(transport));
  if (!connected) co_return fail(connected.error());
  if (connected->zero_rtt) {
    TV_DEBUG(kLog, "[QUIC] open 0-RTT connection succeeded");
  } else {
    TV_DEBUG(kLog, "[QUIC] open connection without 0-RTT");
  }
  auto stream = co_await connected->connection->open_stream();
  // A connection that cannot give its first stream is dropped here and never listed.
  if (!stream) co_return fail(stream.error());
  auto held = co_await lock_list();
  if (!held) co_return fail(held.error());
  // The count starts at 1 for the stream just opened. With a limit of 2, the next request raises
  // it to 2, the one after finds 2 >= 2 and retires the entry, and a later request erases it.
  connections_.push_back(Entry{std::move(connected->connection), 1, false});
  co_return stream;
}

// The lock stays held while a stream opens, so a connection waiting for stream credit holds
// up the others: the oldest usable connection is always tried first.
awaitable<Result<ProxyStreamPtr>> QuicConnector::stream_from_list() {
  auto held = co_await lock_list();
  if (!held) co_return fail(held.error());
  for (auto& e : connections_) {
    if (e.retired) continue;
    if (e.opened_streams >= stream_limit_) {
      e.retired = true;
      continue;
    }
    auto stream = co_await e.connection->open_stream();
    // One failed open retires the entry for good, whether the connection was closed or only out of
    // stream credit; the loop then goes on to the next one.
    if (!stream) {
      e.retired = true;
      TV_DEBUG(kLog, "[QUIC] open quic bidirectional stream error: {}",
               stream.error().chain_text());
      continue;
    }
    ++e.opened_streams;
    TV_TRACE(kLog, "[QUIC] open quic stream on connection with rtt: {}ms, total_accepted: {}",
             e.connection->rtt().count(), e.opened_streams);
    co_return stream;
  }
  co_return fail(ErrorKind::NotFound, "no listed connection can take a stream");
}

// Yields an IPv4 endpoint or an error. A literal address is used directly; a domain is resolved on
// each call, so a new connection follows the current answer.
awaitable<Result<udp::endpoint>> QuicConnector::server_address(
    const std::shared_ptr<Context>& context) const {
  if (server_.is_socket()) {
    const auto& addr = server_.socket_addr();
    // The endpoint's socket is IPv4.
    if (!addr.address().is_v4()) {
      co_return fail(ErrorKind::Other, "quic: relay address " + to_string(addr) + " is not IPv4");
    }
    co_return to_udp(addr);
  }
  const auto& domain = server_.domain();
  auto answer = co_await context->resolve(domain.host, domain.port);
  if (!answer) {
    TV_ERROR(kLog, "[QUIC] DNS resolve {} error: {}", domain.host, answer.error().chain_text());
    co_return fail(answer.error());
  }
  // The first IPv4 address in the resolver's order wins, and the rest are not tried if connecting
  // to it fails.
  for (const auto& addr : *answer) {
    if (addr.address().is_v4()) co_return to_udp(addr);
  }
  co_return fail(ErrorKind::Other, "quic: DNS resolve " + domain.host + " gave no IPv4 address");
}

Result<void> QuicConnector::ensure_endpoint(const asio::any_io_executor& ex,
                                            const DialOptions& dial) {
  // Held for the whole setup, so of two concurrent callers one creates the endpoint and the other
  // then finds it and returns.
  std::lock_guard lock(endpoint_mutex_);
  if (endpoint_) return {};
  // The TLS context is kept even if the socket or endpoint step fails, so a retry reuses it and
  // repeats only those steps.
  if (!tls_) {
    QuicTlsContext::Options options;
    options.roots_pem = client_config_->roots_pem ? std::string_view(*client_config_->roots_pem)
                                                  : tls::builtin_roots_pem();
    options.skip_cert_verify = client_config_->skip_cert_verify;
    options.early_data = client_config_->early_data;
    options.alpn = client_config_->alpn;
    auto tls = QuicTlsContext::create(options);
    if (!tls) return fail(tls.error());
    tls_ = std::move(*tls);
  }
  auto socket = component::dialer::bind_outbound_udp_socket(ex, false, dial);
  if (!socket) return fail(socket.error());
  auto endpoint = QuicEndpoint::create(std::move(*socket));
  if (!endpoint) return fail(endpoint.error());
  // Assigned only after every step has succeeded; a failure leaves it null and the next connect
  // tries again.
  endpoint_ = std::move(*endpoint);
  TV_DEBUG(kLog, "[QUIC] create quic endpoint succeeded, bind local_addr: {}",
           to_string(from_udp(endpoint_->local_endpoint())));
  return {};
}

awaitable<Result<ProxyStreamPtr>> QuicConnector::connect_stream(
    const std::shared_ptr<Context>& context, const Session& session, const DialOptions& dial) {
  return trojanx::connect_stream_over(*this, context, settings_, session, dial);
}

awaitable<Result<OutboundDatagramPtr>> QuicConnector::connect_datagram(
    const std::shared_ptr<Context>& context, const Session& session, const DialOptions& dial) {
  return trojanx::connect_datagram_over(*this, context, settings_, session, dial);
}

}  // namespace tarvonic::outbound::quic
