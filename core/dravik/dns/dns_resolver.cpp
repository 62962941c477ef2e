/*
 * Forwards DNS messages through an optional resolver and logs how host lookups went.
 * ResolverHolder passes a message on, or fails when its slot is empty. DnsResolveTimer may take a
 * start time when built and writes its line when destroyed, so its scope is what gets measured.
 * The timer keeps only a pointer to the holder and asks it at the end, so the holder must outlive
 * the timer.
 */
#include "dravik/dns/dns_resolver.hpp"

#include <fmt/format.h>

#include "dravik-tracing/log.hpp"

namespace tarvonic::dns {

namespace {
constexpr std::string_view kTarget = "dravik::dns::dns_resolver";
// Names the operating system's lookup in the timer lines.
constexpr std::string_view kSystemLookup = "system";
}  // namespace

boost::asio::awaitable<Result<Message>> ResolverHolder::send(const Message& message) const {
  if (!resolver_) co_return fail(ErrorKind::Other, std::string(kNoSystemSend));
  co_return co_await resolver_->send(message);
}

std::string ResolverHolder::debug() const { return resolver_ ? "Custom(..)" : "System"; }

DnsResolveTimer::DnsResolveTimer(const ResolverHolder& holder, std::string host, std::uint16_t port)
    : holder_(&holder), host_(std::move(host)), port_(port) {
  if (tracing::enabled(tracing::Level::Trace, kTarget)) start_ = std::chrono::steady_clock::now();
}

DnsResolveTimer DnsResolveTimer::start(const ResolverHolder& holder, std::string host,
                                       std::uint16_t port) {
  return DnsResolveTimer(holder, std::move(host), port);
}

DnsResolveTimer::DnsResolveTimer(DnsResolveTimer&& other) noexcept
    : start_(other.start_),
      holder_(other.holder_),
      host_(std::move(other.host_)),
      port_(other.port_),
      active_(other.active_) {
  // The moved-from timer goes silent, so one resolution still gives one line.
  other.active_ = false;
}

DnsResolveTimer::~DnsResolveTimer() {
  if (!active_) return;
  std::optional<std::int64_t> ms;
  // start_ is empty when TRACE was off at construction; ms then stays nullopt.
  if (start_) {
    auto elapsed = std::chrono::steady_clock::now() - *start_;
    ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  TV_TRACE(kTarget, "{}", line(ms, holder_->has_resolver(), host_, port_));
}

std::string DnsResolveTimer::line(std::optional<std::int64_t> elapsed_ms, bool custom,
                                  const std::string& host, std::uint16_t port) {
  std::string_view with = custom ? std::string_view("customized") : kSystemLookup;
  if (elapsed_ms)
    return fmt::format("DNS resolved {}:{} with {} {}ms", host, port, with, *elapsed_ms);
  // Without a time the port is left out too: "DNS resolved example.com with system" against "DNS
  // resolved example.com:443 with system 12ms".
  return fmt::format("DNS resolved {} with {}", host, with);
}

}  // namespace tarvonic::dns
