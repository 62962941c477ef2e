/*
 * Runs a timed loop whose passes drop outdated connections, send a keepalive on those left and
 * dial the servers that have none. The connection map lives in the loop's coroutine and needs no
 * lock. The registry and the published table are read and replaced from other threads, so each has
 * its own shared mutex, and neither is held across a co_await. Network steps go through within(),
 * which bounds their time. A failed step is logged and leaves the loop running.
 */
#include "outbound/trojanx/session_manager.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "dravik-tracing/log.hpp"

namespace tarvonic::outbound::trojanx {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kLogTarget = "tarvonic::proxy::trojanx::session_manager";

// Moves the result into `out` so that the race below has a side without a value. `out` must
// outlive the operation.
template <class T>
asio::awaitable<void> store(asio::awaitable<Result<T>> op, std::optional<Result<T>>* out) {
  out->emplace(co_await std::move(op));
}

// The result of `op`, or nothing when `limit` passed first; the unfinished operation is
// cancelled, which closes what it opened.
template <class T>
asio::awaitable<std::optional<Result<T>>> within(std::chrono::milliseconds limit,
                                                 asio::awaitable<Result<T>> op) {
  std::optional<Result<T>> out;
  // The operation is a lazy awaitable that starts inside the race below, so the limit covers it
  // from its first step.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || cancels the losing side and waits for it to end, so `out` and the timer stay valid for
  // both. Index 1 means the timer finished first. as_tuple turns the timer's cancellation into a
  // value instead of an exception.
  auto first = co_await (store(std::move(op), &out) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Past the limit the cancelled operation's own error is not the outcome.
  if (first.index() == 1) out.reset();
  co_return out;
}

// 1000 ms prints as "1s", while 1500 ms has a remainder and prints as "1500ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

std::string name_list(const std::map<std::string, SessionConnection>& connections) {
  std::string out = "[";
  for (const auto& [name, c] : connections) {
    // The opening bracket already counts as one character, so a size above 1 means an earlier name
    // is there.
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\"", name);
  }
  return out + "]";
}

}  // namespace

SessionManager::SessionManager(ControlTlsConfig tls_config, std::shared_ptr<Context> context,
                               std::shared_ptr<const DialOptions> dial,
                               app::SessionServerMap servers, SessionTimings timings)
    : tls_config_(std::move(tls_config)),
      context_(std::move(context)),
      dial_(std::move(dial)),
      timings_(std::move(timings)),
      servers_(std::move(servers)) {}

// The manager has to be owned by a shared_ptr, because run() calls shared_from_this(), which
// throws otherwise.
std::shared_ptr<SessionManager> SessionManager::create(ControlTlsConfig tls_config,
                                                       std::shared_ptr<Context> context,
                                                       std::shared_ptr<const DialOptions> dial,
                                                       app::SessionServerMap servers,
                                                       SessionTimings timings) {
  return std::make_shared<SessionManager>(std::move(tls_config), std::move(context),
                                          std::move(dial), std::move(servers), std::move(timings));
}

// A pass under way goes on with the snapshot it took. It may still publish a name removed here,
// which the next pass then erases.
void SessionManager::replace_servers(app::SessionServerMap servers) {
  std::unique_lock lock(servers_mutex_);
  servers_ = std::move(servers);
}

// The new object is built before the lock is taken and replaces the old one whole. A reader that
// still holds the old pointer keeps unchanged data.
void SessionManager::publish(const std::string& name, SessionData data) {
  auto shared = std::make_shared<const SessionData>(std::move(data));
  std::unique_lock lock(current_mutex_);
  current_.insert_or_assign(name, std::move(shared));
}

asio::awaitable<void> SessionManager::run() {
  auto self = shared_from_this();
  // The passes, their connections and their timers live on one strand of their own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // `self` is a parameter and so lives in the coroutine frame, which keeps the manager alive while
  // the loop runs.
  auto body = [](std::shared_ptr<SessionManager> self) -> asio::awaitable<void> {
    Connections connections;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Starting from the present makes the first wait end at once.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      timer.expires_at(next);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // The wait fails when it is cancelled, which is the loop's way out.
      if (ec) co_return;
      co_await self->pass(connections);
      // Counts from the last deadline, not from the end of the pass. With a 5 s tick, a first pass
      // of 12 s leaves the deadlines at 5 s and 10 s behind it, so two passes follow at once and
      // the next waits for 15 s.
      next += self->timings_.tick;
    }
  };
  co_await asio::co_spawn(strand, body(std::move(self)), asio::use_awaitable);
}

asio::awaitable<void> SessionManager::pass(Connections& connections) {
  // Copied so that the network waits below run without the lock. The copy also keeps the server
  // entries alive while attempt() uses them by reference.
  app::SessionServerMap snapshot;
  {
    std::shared_lock lock(servers_mutex_);
    snapshot = servers_;
  }

  const auto now = timings_.clock();
  for (auto it = connections.begin(); it != connections.end();) {
    // A creation time later than `now` counts as age zero. With a lifetime of 3600 s, a connection
    // is dropped at exactly 3600 s.
    const auto age = now > it->second.created_at ? now - it->second.created_at
                                                 : std::chrono::steady_clock::duration::zero();
    if (age >= it->second.lifetime || !snapshot.contains(it->first)) {
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
  {
    std::unique_lock lock(current_mutex_);
    // Goes by the registry, not by the connections: an expired connection's data stays published
    // until a new attempt succeeds.
    std::erase_if(current_, [&](const auto& entry) { return !snapshot.contains(entry.first); });
  }
  TV_TRACE(kLogTarget, "session_server {} still established", name_list(connections));

  // Servers take their turn one after another, and one may use up both a keepalive and an attempt.
  // With 5 s limits, three silent servers can hold a pass for about 30 s.
  for (const auto& [name, server] : snapshot) {
    if (connections.contains(name)) co_await keep_alive(connections, name);
    // Checked again instead of using an else, because a failed keepalive erases the entry and the
    // server is then redialled in the same pass.
    if (!connections.contains(name)) co_await attempt(connections, name, *server);
  }
}

asio::awaitable<void> SessionManager::keep_alive(Connections& connections,
                                                 const std::string& name) {
  SessionConnection& c = connections.at(name);
  const std::uint32_t id = c.session_id;
  auto rtt = co_await within(timings_.limit, exchange_keepalive(c, timings_.clock));
  // The outer optional is empty when the limit passed; the inner result holds an error when the
  // exchange itself failed.
  if (rtt && *rtt) {
    TV_TRACE(kLogTarget, "keepalive session connection to session_server({}) - session_id:{} {}ms",
             name, id, std::chrono::duration_cast<std::chrono::milliseconds>(**rtt).count());
    // Kept for the next keepalive, which reports it to the relay.
    c.last_rtt = **rtt;
    co_return;
  }
  if (rtt) {
    TV_ERROR(kLogTarget, "send keepalive to session_server({}) - session_id:{} fails: {}", name, id,
             rtt->error().chain_text());
  } else {
    TV_ERROR(kLogTarget, "couldn't send keepalive to session_server({}) - session_id:{} with in {}",
             name, id, limit_text(timings_.limit));
  }
  // Both kinds of failure end here. The erase comes last because `c` refers into the map.
  connections.erase(name);
}

asio::awaitable<void> SessionManager::attempt(Connections& connections, const std::string& name,
                                              const app::SessionServer& server) {
  // Checked before dialling, so no connection is opened without a TLS configuration.
  if (!tls_config_.verified) {
    TV_ERROR(kLogTarget, "create connection to session_server({}) fails: {}", name,
             "no TLS configuration for control connections");
    co_return;
  }
  // Stands in for a null dial_. Being static, it outlives the awaited connect that refers to it.
  static const DialOptions kNoOptions;
  const DialOptions& dial = dial_ ? *dial_ : kNoOptions;
  auto made = co_await within(timings_.limit, connect_control(tls_config_, context_, dial, server,
                                                              timings_.lifetime, timings_.clock));
  if (!made) {
    TV_ERROR(kLogTarget, "couldn't create connection to session_server({}) with in {}", name,
             limit_text(timings_.limit));
    co_return;
  }
  if (!*made) {
    TV_ERROR(kLogTarget, "create connection to session_server({}) fails: {}", name,
             made->error().chain_text());
    co_return;
  }
  auto& [connection, data] = **made;
  TV_DEBUG(kLogTarget, "create connection to session_server({}) - session_id:{} successfully", name,
           data.session_id);
  TV_DEBUG(kLogTarget, "session_data: {}", to_debug_string(data));
  connections.insert_or_assign(name, std::move(connection));
  // Moves `data` away, so the log lines that read it come first. A failed attempt returns earlier
  // and leaves the older data published.
  publish(name, std::move(data));
}

}  // namespace tarvonic::outbound::trojanx
