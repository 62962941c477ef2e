/*
 * Hands out proxy streams that share pooled TLS connections. A connect first scans the pool for a
 * session with room and dials only when none takes the stream. A new connection carries one
 * request header, then belongs to a multiplexer, which enters the pool once its first stream is
 * open. A checker task, started by the first connect, shares the pool and removes idle entries, so
 * both sides touch the entries under the pool's mutex.
 */
#include "outbound/smux/smux_connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async.hpp"
#include "dravik-tracing/log.hpp"
#include "outbound/trojanx/trojanx_outbound.hpp"
#include "outbound/trojanx/trojanx_request.hpp"

namespace tarvonic::outbound::smux {

namespace asio = boost::asio;

namespace {

// Sessions and the checker outlive the caller's task: they run on the runtime itself.
using common::runtime_executor;

}  // namespace

// Members initialize in the order the class declares them, so client_version_ is copied before
// settings is moved away, and the checker gets its copy of timings before timings_ takes the
// original. Reordering the declarations could leave either one reading a moved-from object.
SmuxConnector::SmuxConnector(tls::TlsConnector tls, std::chrono::seconds session_lifetime,
                             std::uint32_t concurrency, trojanx::TrojanxSettings settings,
                             SmuxTimings timings)
    : tls_(std::move(tls)),
      client_version_(settings.client_version),
      session_lifetime_(session_lifetime),
      pool_(std::make_shared<SmuxPool>()),
      checker_abort_(std::make_shared<CheckerAbort>()),
      pending_checker_(std::make_shared<InactivityChecker>(pool_, checker_abort_, timings)),
      concurrency_(concurrency),
      settings_(std::move(settings)),
      timings_(std::move(timings)) {}

// The running checker co-owns the pool, so without this abort it would keep looping and hold the
// sessions after the connector is gone.
SmuxConnector::~SmuxConnector() {
  TV_DEBUG(kSmuxLogTarget, "smux session checker aborted");
  checker_abort_->abort();
}

void SmuxConnector::start_checker(const asio::any_io_executor& executor) {
  std::shared_ptr<InactivityChecker> checker;
  {
    std::lock_guard lock(pending_mutex_);
    // Moving out leaves the member null, so of several racing connects just one gets the checker
    // and spawns it.
    checker = std::move(pending_checker_);
  }
  if (checker)
    asio::co_spawn(executor, InactivityChecker::run(std::move(checker)), mux::log_task_end);
}

ProxyStreamPtr SmuxConnector::reuse() {
  std::lock_guard lock(pool_->mutex);
  for (auto& [id, s] : pool_->sessions) {
    const auto now = timings_.clock();
    if (s.dead) continue;
    // With a lifetime of 60 s, a session aged 59 s still qualifies and one aged 60 s does not; 0
    // turns the limit off. A skipped session stays pooled for the streams it has.
    if (session_lifetime_.count() != 0 && !(elapsed(s.created, now) < session_lifetime_)) continue;
    // 32-bit arithmetic: a concurrency of 0 allows any number of streams.
    const auto open = static_cast<std::uint32_t>(s.mux->num_streams());
    // For a concurrency of 8, a session with 7 open streams takes one more and a session with 8 is
    // passed over.
    if (open > concurrency_ - 1u) continue;
    // Inactivity counts from the last attempt to open a stream here; closing a stream does not
    // renew it.
    s.last_used = now;
    auto stream = s.mux->open_stream();
    if (stream) return std::move(*stream);
    TV_ERROR(kSmuxLogTarget, "failed to reuse smux session to create stream: {}",
             stream.error().chain_text());
    // Only marks the entry: the scan goes on to the next session, and the checker erases this one
    // once it has no streams.
    s.dead = true;
  }
  return nullptr;
}

awaitable<Result<ProxyStreamPtr>> SmuxConnector::open_session(std::shared_ptr<Context> context,
                                                              const DialOptions& dial) {
  auto tls = co_await tls_.connect(context, dial);
  if (!tls) co_return fail(tls.error());

  const trojanx::TrojanxRequestKind kind = trojanx::request_kind::Mux{client_version_};
  auto header = trojanx::encode_request_header(kind);
  if (!header) co_return fail(header.error());
  // The header must be written in full before the stream moves into the multiplexer, whose frames
  // would otherwise reach the peer first.
  auto [ec, n] =
      co_await asio::async_write(*tls, asio::buffer(*header), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(Error::from_code(ec));

  const auto executor = runtime_executor(co_await asio::this_coro::executor);
  auto mux = mux::Mux::create(executor,
                              std::make_unique<mux::AsioTransport<tls::TlsStream>>(std::move(*tls)),
                              timings_.mux);
  const SessionId id = new_session_id();
  auto worker = start_worker(mux, id);
  auto first = mux->open_stream();
  if (!first) {
    co_return fail(Error(ErrorKind::Other, "failed to open smux stream", first.error()));
  }

  const auto now = timings_.clock();
  {
    std::lock_guard lock(pool_->mutex);
    // Pooled only after the first stream opened. No lock spans the dial, so two connects that both
    // found no session each add their own, under separate ids.
    pool_->sessions.insert_or_assign(id, SmuxSession{id, now, now, std::move(mux), worker, false});
  }
  TV_DEBUG(kSmuxLogTarget, "smux session {} connector created", to_string(id));
  co_return std::move(*first);
}

awaitable<Result<ProxyStreamPtr>> SmuxConnector::connect(std::shared_ptr<Context> context,
                                                         const DialOptions& dial) {
  start_checker(runtime_executor(co_await asio::this_coro::executor));
  if (auto stream = reuse()) co_return stream;
  co_return co_await open_session(std::move(context), dial);
}

awaitable<Result<ProxyStreamPtr>> SmuxConnector::connect_stream(
    const std::shared_ptr<Context>& context, const Session& session, const DialOptions& dial) {
  return trojanx::connect_stream_over(*this, context, settings_, session, dial);
}

awaitable<Result<OutboundDatagramPtr>> SmuxConnector::connect_datagram(
    const std::shared_ptr<Context>& context, const Session& session, const DialOptions& dial) {
  return trojanx::connect_datagram_over(*this, context, settings_, session, dial);
}

}  // namespace tarvonic::outbound::smux
