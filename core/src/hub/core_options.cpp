/*
 * Derives an instance's starting options from its configuration: a fresh context, a default
 * fake-IP pool, and socket options for both directions. Failures return early, before any options
 * reach the caller.
 */
#include "hub/core_options.hpp"

#include <algorithm>
#include <chrono>

#include "dravik/net/ip_net.hpp"

namespace tarvonic::hub {

namespace {

// Whole seconds beyond what nanoseconds can hold are capped; nothing downstream needs more.
std::chrono::nanoseconds to_nanos(const app::Duration& d) {
  using std::chrono::nanoseconds;
  // The nanosecond maximum holds 9223372036 whole seconds; taking one off leaves room for the
  // fraction, so a huge d.secs becomes 9223372035 and adding d.nanos below one second cannot
  // overflow.
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(nanoseconds::max()).count() - 1);
  return std::chrono::seconds(std::min(d.secs, kMaxSecs)) + nanoseconds(d.nanos);
}

}  // namespace

Result<CoreOptions> CoreOptions::from_config(const app::Config& config) {
  CoreOptions options;
  options.context = std::make_shared<Context>();

  auto pool = fakeip::FakeIpPool::create(kFakeIpPoolSize, nullptr,
                                         *net::parse_ipv4_net(kDefaultFakeIpRange), false);
  if (!pool) return fail(pool.error());
  options.fake_ip_pool = std::make_shared<fakeip::SharedFakeIpPool>(std::move(*pool));

  // Held by shared pointer so that a reload can set a new name through the same holder after the
  // options have become read-only.
  auto holder = std::make_shared<net::InterfaceName>(config.interface_name);
  if (config.ipv6_first) {
    if (auto set = Context::set_ipv6_first(options.context, true); !set) return fail(set.error());
  }

  const auto keep_alive = to_nanos(config.keep_alive.value_or(kDefaultKeepAlive));
  options.outbound = component::dialer::DialOptions{
      .send_buffer_size = config.outbound_send_buffer,
      .recv_buffer_size = config.outbound_recv_buffer,
      .keepalive = keep_alive,
      .nodelay = config.no_delay,
      .fastopen = config.fast_open,
      .connect_timeout = std::nullopt,
      .bind_interface = std::move(holder),
      .bind_local_addr = std::nullopt,
  };
  options.inbound = component::dialer::ListenOptions{
      .send_buffer_size = config.inbound_send_buffer,
      .recv_buffer_size = config.inbound_recv_buffer,
      .keepalive = keep_alive,
      .nodelay = config.no_delay,
      .fastopen = config.fast_open,
      .ipv6_only = false,
  };
  // Only the mode is recorded here; in fake-ip mode start_executor replaces the default pool with
  // one over the configured range.
  options.fake_ip_mode = config.dns.enhanced_mode == app::EnhancedMode::FakeIp;
  return options;
}

}  // namespace tarvonic::hub
