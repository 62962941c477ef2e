#include "component/dialer/tcp_dialer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "context/context.hpp"
#include "dravik-tracing/log.hpp"
#include "dravik/net/tcp.hpp"

namespace tarvonic::component::dialer {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

constexpr std::string_view kLog = "tarvonic::component::dialer::tcp";

Error timed_out() {
  return Error(ErrorKind::TimedOut, std::string(kind_name(ErrorKind::TimedOut)));
}

// One family's outcome: a stream, an error, or every address timed out.
struct AllTimedOut {};
using FamilyOutcome = std::variant<DialedStream, Error, AllTimedOut>;

awaitable<FamilyOutcome> connect_family(const std::vector<SocketAddr>& addresses,
                                        const std::string& host, std::uint16_t port,
                                        const DialOptions& options) {
  const net::SocketOptions attempt = options.attempt_options();
  for (const auto& addr : addresses) {
    TV_TRACE(kLog, "trying connect {}:{} {}", host, port, to_string(addr));
    auto stream = co_await net::connect_tcp(addr, attempt);
    if (stream) {
      TV_TRACE(kLog, "connected {}:{} {}", host, port, to_string(addr));
      co_return std::move(*stream);
    }
    if (stream.error().kind() != ErrorKind::TimedOut) co_return stream.error();
  }
  co_return AllTimedOut{};
}

Result<DialedStream> settle(FamilyOutcome outcome) {
  if (auto* s = std::get_if<DialedStream>(&outcome)) return std::move(*s);
  if (auto* e = std::get_if<Error>(&outcome)) return fail(std::move(*e));
  return fail(timed_out());
}

// Both families at once. A side that times out everywhere does not decide the race: it waits
// until the other side ends, which then decides (or, having timed out too, ends with a time-out).
struct Race {
  bool other_timed_out[2] = {false, false};
};
// Wrapped so that the race's result stays one alternative per side.
struct SideOutcome {
  FamilyOutcome value;
};

awaitable<SideOutcome> race_side(Race& race, int side, std::chrono::milliseconds delay,
                                 const std::vector<SocketAddr>& addresses, const std::string& host,
                                 std::uint16_t port, const DialOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  if (delay.count() > 0) {
    asio::steady_timer timer(ex, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto outcome = co_await connect_family(addresses, host, port, options);
  if (!std::holds_alternative<AllTimedOut>(outcome)) co_return SideOutcome{std::move(outcome)};
  if (race.other_timed_out[side]) co_return SideOutcome{std::move(outcome)};
  race.other_timed_out[1 - side] = true;
  // Park until the other side ends the race; the race cancels this wait.
  asio::steady_timer park(ex, asio::steady_timer::time_point::max());
  co_await park.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return SideOutcome{std::move(outcome)};
}

}  // namespace

awaitable<Result<DialedStream>> TcpDialer::connect(std::shared_ptr<const Context> context,
                                                   Address address, const DialOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  if (address.is_socket()) {
    co_return co_await net::connect_tcp(address.socket_addr(), options.attempt_options());
  }
  const auto& domain = address.domain();
  auto resolved = co_await context->resolve(domain.host, domain.port);
  if (!resolved) co_return fail(resolved.error());

  std::vector<SocketAddr> v4;
  std::vector<SocketAddr> v6;
  for (const auto& a : *resolved) (a.address().is_v4() ? v4 : v6).push_back(a);
  if (v4.empty() && v6.empty()) {
    co_return fail(ErrorKind::Other, fmt::format("dns resolve {} empty address", domain.host));
  }
  if (v4.empty() || v6.empty()) {
    co_return settle(
        co_await connect_family(v4.empty() ? v6 : v4, domain.host, domain.port, options));
  }
  const bool v6_first = context->ipv6_first();
  Race race;
  // IPv4 is the first operand, so it is looked at first when both end together.
  auto outcome =
      co_await (race_side(race, 0, v6_first ? kFamilyDelay : std::chrono::milliseconds(0), v4,
                          domain.host, domain.port, options) ||
                race_side(race, 1, v6_first ? std::chrono::milliseconds(0) : kFamilyDelay, v6,
                          domain.host, domain.port, options));
  co_return settle(std::visit([](auto& side) { return std::move(side.value); }, outcome));
}

}  // namespace tarvonic::component::dialer
