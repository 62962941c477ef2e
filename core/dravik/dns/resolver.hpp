#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "dravik/dns/cache.hpp"
#include "dravik/dns/client.hpp"
#include "dravik/dns/dns_resolver.hpp"
#include "dravik/dns/message.hpp"

namespace tarvonic::dns {

inline constexpr std::string_view kIpVersionError = "ip version error";
inline constexpr std::string_view kNoIpFound = "couldn't find ip";
inline constexpr std::string_view kNoNameServer = "no name server configured";

// The core's resolver: answers from the answer cache when it can, otherwise asks every name
// server at once and takes the first good answer, with one more attempt when all fail.
class Resolver : public DnsResolver {
 public:
  static constexpr std::chrono::seconds kExchangeLimit{5};
  static constexpr int kAttempts = 2;

  // `limit` bounds every client request and every attempt; the core always uses kExchangeLimit.
  Resolver(std::vector<DnsClient> clients, std::shared_ptr<DnsCache> cache,
           std::chrono::nanoseconds limit = kExchangeLimit);

  // The resolver the core starts with: one client per name server in list order, all sharing
  // the interface holder, and an empty cache of DnsCache::kCapacity entries.
  static std::shared_ptr<Resolver> from_name_servers(const std::vector<NameServer>& servers,
                                                     net::InterfaceHolder interface);

  // The A addresses of `host`, or its AAAA addresses when there are none.
  boost::asio::awaitable<Result<std::vector<SocketAddr>>> lookup(std::string host,
                                                                 std::uint16_t port) override;
  boost::asio::awaitable<Result<Message>> send(const Message& message) override;

  // The response to `message` from the cache or the name servers.
  boost::asio::awaitable<Result<Message>> exchange(const Message& message);
  // The addresses of one record type (A or AAAA); an IP literal answers itself.
  boost::asio::awaitable<Result<std::vector<SocketAddr>>> lookup_ip(const std::string& host,
                                                                    std::uint16_t port,
                                                                    RecordType type);

 private:
  // One attempt: every client at once, the first success wins and the others are cancelled.
  boost::asio::awaitable<Result<Message>> race(const Message& message);

  std::vector<DnsClient> clients_;
  std::shared_ptr<DnsCache> cache_;
  std::chrono::nanoseconds limit_;
};

// The question the resolver sends for `name`: a fresh random id, recursion desired.
Message question_message(const Name& name, RecordType type);

}  // namespace tarvonic::dns
