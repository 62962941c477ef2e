#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "dravik/dns/message.hpp"

namespace tarvonic::dns {

using SocketAddr = boost::asio::ip::tcp::endpoint;

// Turns host names into addresses and forwards whole DNS messages to the configured name servers.
// One shared object serves any number of concurrent calls.
class DnsResolver {
 public:
  virtual ~DnsResolver() = default;

  // A non-empty list of addresses with `port`, or an error of kind other.
  virtual boost::asio::awaitable<Result<std::vector<SocketAddr>>> lookup(std::string host,
                                                                         std::uint16_t port) = 0;
  // The response to `message` (which carries at least one question and which the caller keeps
  // alive until the operation completes), or an error of kind other carrying the cause.
  virtual boost::asio::awaitable<Result<Message>> send(const Message& message) = 0;
};

inline constexpr std::string_view kNoSystemSend =
    "system resolver couldn't support send dns request";

// The context's resolver slot: empty means the operating system's lookup serves host names.
class ResolverHolder {
 public:
  ResolverHolder() = default;
  explicit ResolverHolder(std::shared_ptr<DnsResolver> resolver) : resolver_(std::move(resolver)) {}

  bool has_resolver() const { return resolver_ != nullptr; }
  const std::shared_ptr<DnsResolver>& resolver() const { return resolver_; }

  // The resolver's send; fails at once with kNoSystemSend when the holder is empty.
  boost::asio::awaitable<Result<Message>> send(const Message& message) const;

  // "System" or "Custom(..)".
  std::string debug() const;

 private:
  std::shared_ptr<DnsResolver> resolver_;
};

// Times one host resolution and writes one TRACE line when it ends; the clock is read only when
// TRACE is on for its target at the start.
class DnsResolveTimer {
 public:
  static DnsResolveTimer start(const ResolverHolder& holder, std::string host, std::uint16_t port);
  ~DnsResolveTimer();

  DnsResolveTimer(DnsResolveTimer&& other) noexcept;
  DnsResolveTimer(const DnsResolveTimer&) = delete;
  DnsResolveTimer& operator=(const DnsResolveTimer&) = delete;
  DnsResolveTimer& operator=(DnsResolveTimer&&) = delete;

  // The line the timer writes at its end, given the milliseconds elapsed when the start time was
  // taken (nullopt when it was not).
  static std::string line(std::optional<std::int64_t> elapsed_ms, bool custom,
                          const std::string& host, std::uint16_t port);

 private:
  DnsResolveTimer(const ResolverHolder& holder, std::string host, std::uint16_t port);

  std::optional<std::chrono::steady_clock::time_point> start_;
  const ResolverHolder* holder_;
  std::string host_;
  std::uint16_t port_;
  bool active_ = true;
};

}  // namespace tarvonic::dns
