/*
 * Resolves host names for the core. resolve asks the configured resolver if there is one and
 * otherwise system_resolve, which tries an IP literal, then the known hosts, then the blocking
 * system lookup on a separate thread pool. The setters work only before the context is shared,
 * which is why the lookups read its fields without a lock.
 */
#include "context/context.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarvonic {

namespace {

// At most this many system lookups run at once; further ones queue in the pool.
constexpr std::size_t kBlockingThreads = 16;

// Blocking host lookups run here so that no runtime worker waits on one. Never destroyed: exit
// must not wait for a lookup in progress, nor join threads that a forked child doesn't have.
boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
  return *pool;
}

// Parameters, not lambda captures, so that they live in the coroutine's own frame.
boost::asio::awaitable<Result<std::vector<SocketAddr>>> blocking_lookup(dns::HostLookup lookup,
                                                                        std::string host_port,
                                                                        std::uint16_t port) {
  auto found = lookup(host_port);
  if (found) {
    // The caller's port is written into each address, whatever port the lookup filled in.
    for (auto& addr : *found) addr.port(port);
  }
  co_return found;
}

}  // namespace

Context::Context(dns::HostLookup system_lookup) : system_lookup_(std::move(system_lookup)) {}

Result<void> Context::set_dns_resolver(std::shared_ptr<Context>& context,
                                       std::shared_ptr<dns::DnsResolver> resolver) {
  // The pointer is taken by reference so that the call itself does not add a holder: a count of 1
  // means that nobody else can be reading the context.
  if (!context || context.use_count() != 1) {
    return fail(ErrorKind::Other, std::string(kSharedResolverError));
  }
  context->resolver_ = dns::ResolverHolder(std::move(resolver));
  return {};
}

Result<void> Context::set_ipv6_first(std::shared_ptr<Context>& context, bool ipv6_first) {
  if (!context || context.use_count() != 1) {
    return fail(ErrorKind::Other, std::string(kSharedIpv6FirstError));
  }
  context->ipv6_first_ = ipv6_first;
  return {};
}

Result<void> Context::set_known_hosts(std::shared_ptr<Context>& context, KnownHosts hosts) {
  if (!context || context.use_count() != 1) {
    return fail(ErrorKind::Other, std::string(kSharedHostsError));
  }
  context->known_hosts_ = std::move(hosts);
  return {};
}

boost::asio::awaitable<Result<std::vector<SocketAddr>>> Context::system_resolve(
    std::string host, std::uint16_t port) const {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<SocketAddr>{SocketAddr(ip, port)};
  if (known_hosts_) {
    std::vector<SocketAddr> known;
    for (const auto& addr : known_hosts_(host)) known.emplace_back(addr, port);
    // An empty answer means the name is not known there, so the search goes on to the system.
    if (!known.empty()) co_return known;
  }
  // The calling coroutine is suspended while a pool thread does the blocking work, then resumes on
  // its own executor. IP literals have returned above, so the colon in "host:port" cannot be
  // confused with those of an IPv6 address.
  co_return co_await boost::asio::co_spawn(
      blocking_pool(), blocking_lookup(system_lookup_, fmt::format("{}:{}", host, port), port),
      boost::asio::use_awaitable);
}

boost::asio::awaitable<Result<std::vector<SocketAddr>>> Context::resolve(std::string host,
                                                                         std::uint16_t port) const {
  auto timer = dns::DnsResolveTimer::start(resolver_, host, port);
  Result<std::vector<SocketAddr>> found;
  if (resolver_.has_resolver()) {
    found = co_await resolver_.resolver()->lookup(host, port);
  } else {
    found = co_await system_resolve(host, port);
  }
  if (!found) {
    const Error& e = found.error();
    // Whichever path failed, the caller sees one kind of error, with the original kept as its
    // cause.
    co_return fail(Error(ErrorKind::NameResolution,
                         fmt::format("dns resolve {} error: {}", host, e.chain_text()), e));
  }
  co_return found;
}

}  // namespace tarvonic
