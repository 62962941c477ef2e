/*
 * Resolves host names to socket addresses and carries raw DNS messages, both over one path. A
 * lookup tries IPv4, then IPv6; each try either answers an IP literal on the spot or builds a
 * question and hands it to exchange, where send also ends up. There the shared cache is consulted
 * first, and on a miss race puts the message to all configured clients at once, under a time limit
 * and with a bounded number of attempts. Failures travel as Result values, and the two public
 * entry points flatten their kind to Other.
 */
#include "dravik/dns/resolver.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <random>
#include <utility>

#include "dravik-tracing/log.hpp"
#include "dravik/dns/transport/time_limit.hpp"

namespace tarvonic::dns {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "dravik::dns::dns_resolver::local";

// An error of kind other with the text and causes of `e`.
Error other_carrying(const Error& e) {
  // The cause is passed on separately because the text alone would lose the chain that chain_text
  // prints.
  if (e.cause() != nullptr) return Error(ErrorKind::Other, e.text(), *e.cause());
  return Error(ErrorKind::Other, e.text());
}

// A message id an off-path sender cannot guess.
std::uint16_t random_id() {
  std::uint16_t id = 0;
  // RAND_bytes reports success with 1 only; on failure the low 16 bits of a random_device value
  // serve instead.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id)) != 1) {
    id = static_cast<std::uint16_t>(std::random_device{}());
  }
  return id;
}

}  // namespace

Message question_message(const Name& name, RecordType type) {
  Message m;
  m.header.id = random_id();
  m.header.opcode = OpCode::Query;
  m.header.recursion_desired = true;
  m.header.recursion_available = true;
  m.queries.push_back(Query{name, type, DnsClass::IN});
  return m;
}

Resolver::Resolver(std::vector<DnsClient> clients, std::shared_ptr<DnsCache> cache,
                   std::chrono::nanoseconds limit)
    : clients_(std::move(clients)), cache_(std::move(cache)), limit_(limit) {}

std::shared_ptr<Resolver> Resolver::from_name_servers(const std::vector<NameServer>& servers,
                                                      net::InterfaceHolder interface) {
  std::vector<DnsClient> clients;
  clients.reserve(servers.size());
  // An empty server list is accepted here: IP literals still resolve, while names fail later in
  // race with kNoNameServer.
  for (const NameServer& server : servers) clients.emplace_back(server, interface);
  return std::make_shared<Resolver>(std::move(clients), std::make_shared<DnsCache>());
}

asio::awaitable<Result<std::vector<SocketAddr>>> Resolver::lookup(std::string host,
                                                                  std::uint16_t port) {
  // Any IPv4 failure, a timeout included, leads on to AAAA, and its error is dropped. For "::1"
  // the A step fails with kIpVersionError and the AAAA step returns the literal, so the order also
  // serves IPv6 literals.
  auto v4 = co_await lookup_ip(host, port, RecordType::A);
  if (v4) co_return v4;
  auto v6 = co_await lookup_ip(host, port, RecordType::AAAA);
  if (v6) co_return v6;
  co_return fail(other_carrying(v6.error()));
}

asio::awaitable<Result<Message>> Resolver::send(const Message& message) {
  auto reply = co_await exchange(message);
  if (!reply) co_return fail(other_carrying(reply.error()));
  co_return reply;
}

asio::awaitable<Result<std::vector<SocketAddr>>> Resolver::lookup_ip(const std::string& host,
                                                                     std::uint16_t port,
                                                                     RecordType type) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    // A literal of the other family fails here, so it never goes out as a name in a query.
    if (ip.is_v4() != (type == RecordType::A)) {
      co_return fail(ErrorKind::Other, std::string(kIpVersionError));
    }
    co_return std::vector<SocketAddr>{SocketAddr(ip, port)};
  }
  auto name = Name::from_text(host);
  if (!name) co_return fail(name.error());
  auto reply = co_await exchange(question_message(*name, type));
  if (!reply) co_return fail(reply.error());
  std::vector<SocketAddr> addrs;
  // Both address kinds are gathered whatever `type` was asked; records that hold neither add
  // nothing.
  for (const Record& r : reply->answers) {
    if (auto a = r.a_addr()) addrs.emplace_back(*a, port);
    if (auto aaaa = r.aaaa_addr()) addrs.emplace_back(*aaaa, port);
  }
  // A reply without addresses counts as a failure, which is what makes lookup go on to AAAA.
  if (addrs.empty()) co_return fail(ErrorKind::Other, std::string(kNoIpFound));
  co_return addrs;
}

asio::awaitable<Result<Message>> Resolver::exchange(const Message& message) {
  TV_TRACE(kTarget, "DNS lookup {}", message.debug());
  // Only the first question serves as the cache key; a message without questions skips the cache
  // on both the read and the write.
  const Query* key = message.queries.empty() ? nullptr : &message.queries.front();
  if (key != nullptr) {
    if (auto cached = cache_->get(*key)) {
      // The asker checks its own id and question, letter case included.
      cached->header.id = message.header.id;
      cached->queries = message.queries;
      co_return std::move(*cached);
    }
  }
  std::optional<Error> last;
  for (int i = 0; i < kAttempts; ++i) {
    // The outer optional is empty on a timeout, the inner Result carries the exchange's own
    // failure. Each attempt gets the full limit, so at 5s two attempts can take about 10s, and a
    // lookup that times out for both families about 20s.
    auto reply = co_await transport::run_with_limit(race(message), limit_);
    if (!reply) {
      last = Error(ErrorKind::TimedOut,
                   fmt::format("DNS exchange timeout {}", transport::duration_text(limit_)));
      continue;
    }
    if (!*reply) {
      last = reply->error();
      continue;
    }
    // Only a successful reply is stored, so a failed exchange is asked anew next time.
    if (key != nullptr) cache_->put(*key, **reply);
    co_return std::move(*reply);
  }
  TV_TRACE(kTarget, "all DNS requests failed, last error: {}", last->chain_text());
  // `last` is set here because each pass of the loop either returns or records an error; this
  // needs kAttempts to be at least 1.
  co_return fail(*last);
}

asio::awaitable<Result<Message>> Resolver::race(const Message& message) {
  // order.back() below needs at least one request.
  if (clients_.empty()) co_return fail(ErrorKind::Other, std::string(kNoNameServer));
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<Result<Message>>>(),
                                     asio::deferred));
  std::vector<Op> requests;
  requests.reserve(clients_.size());
  for (const DnsClient& client : clients_) {
    // Deferred operations start only when the group is launched, so no client gets ahead while the
    // list is being built. Each runs as its own coroutine, which quiet_on_cancel relies on.
    requests.push_back(asio::co_spawn(
        ex, transport::quiet_on_cancel(client.exchange(message, limit_)), asio::deferred));
  }
  // The first success cancels the rest; failures only drop out.
  auto first_success = [](const std::exception_ptr& e, const Result<Message>& r) {
    return !e && r ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  // The group completes only after every request has ended, cancelled ones included, so none still
  // uses `message` or the clients afterwards.
  auto [order, errors, results] =
      co_await asio::experimental::make_parallel_group(std::move(requests))
          .async_wait(first_success, asio::deferred);
  // `order` lists indexes by completion, so if two requests succeed before the cancellation takes
  // hold, the earlier one wins.
  for (std::size_t i : order) {
    if (!errors[i] && results[i]) co_return std::move(results[i]);
  }
  // With no success, the request that finished last speaks for the attempt: for order {1, 0} that
  // is the error of client 0.
  std::size_t last = order.back();
  if (errors[last]) co_return fail(transport::escaped_error(errors[last]));
  co_return std::move(results[last]);
}

}  // namespace tarvonic::dns
