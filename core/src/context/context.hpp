#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "dravik/dns/dns_resolver.hpp"
#include "dravik/dns/nameserver.hpp"
#include "session/address.hpp"

namespace tarvonic {

inline constexpr std::string_view kSharedResolverError =
    "cannot set DNS resolver on a shared context";
inline constexpr std::string_view kSharedIpv6FirstError =
    "cannot set ipv6_first on a shared context";
inline constexpr std::string_view kSharedHostsError = "cannot set host table on a shared context";

// Addresses the core knows for a host name without asking the system (the hosts file it read);
// empty when it knows none.
using KnownHosts = std::function<std::vector<boost::asio::ip::address>(const std::string& host)>;

// The core's shared resolution context: host names go through the core's own resolver when
// one is set, otherwise through the known hosts and then the operating system. Built once at
// start-up and shared by pointer; it does not change once shared.
class Context {
 public:
  // `system_lookup` is the blocking host lookup used without a resolver; tests inject their own.
  explicit Context(dns::HostLookup system_lookup = dns::system_host_lookup);

  // Change the context only while `context` is its only holder.
  static Result<void> set_dns_resolver(std::shared_ptr<Context>& context,
                                       std::shared_ptr<dns::DnsResolver> resolver);
  static Result<void> set_ipv6_first(std::shared_ptr<Context>& context, bool ipv6_first);
  // Without a resolver, names in `hosts` are answered from it before the system is asked.
  static Result<void> set_known_hosts(std::shared_ptr<Context>& context, KnownHosts hosts);

  const dns::ResolverHolder& resolver() const { return resolver_; }
  bool ipv6_first() const { return ipv6_first_; }

  // Addresses of `host` with `port`, in the resolver's or the system's order; an IP literal
  // is returned as it stands. Fails with kind NameResolution and "dns resolve <host> error: <e>".
  boost::asio::awaitable<Result<std::vector<SocketAddr>>> resolve(std::string host,
                                                                  std::uint16_t port) const;

 private:
  boost::asio::awaitable<Result<std::vector<SocketAddr>>> system_resolve(std::string host,
                                                                         std::uint16_t port) const;

  dns::ResolverHolder resolver_;
  bool ipv6_first_ = false;
  dns::HostLookup system_lookup_;
  KnownHosts known_hosts_;
};

}  // namespace tarvonic
