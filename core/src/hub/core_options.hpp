#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/config.hpp"
#include "common/error.hpp"
#include "component/dialer/dial_options.hpp"
#include "context/context.hpp"
#include "dravik/fakeip/fake_ip_pool.hpp"

namespace tarvonic::hub {

inline constexpr std::uint64_t kFakeIpPoolSize = 2048;
inline constexpr std::string_view kDefaultFakeIpRange = "198.18.0.0/16";

// The options record of one running instance. Built from the loaded configuration, completed by
// the start-up (resolver, configured fake-IP pool), then shared read-only; only the bind
// interface name changes afterwards, through its own lock.
struct CoreOptions {
  component::dialer::DialOptions outbound;
  component::dialer::ListenOptions inbound;
  std::shared_ptr<Context> context;
  std::shared_ptr<fakeip::SharedFakeIpPool> fake_ip_pool;
  bool fake_ip_mode = false;

  // Not yet shared: the context still accepts its setters. Fails only if the default pool cannot
  // be made.
  static Result<CoreOptions> from_config(const app::Config& config);

  // The one holder of the outbound interface name; the resolver's name-server clients get it too.
  const net::InterfaceHolder& bind_interface() const { return outbound.bind_interface; }
};

// The fallback when the configuration carries no keep-alive.
inline constexpr app::Duration kDefaultKeepAlive{15, 0};

}  // namespace tarvonic::hub
