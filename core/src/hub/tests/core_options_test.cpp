/*
 * Checks how a configuration is turned into the core's options. An untouched configuration shows
 * the defaults, and a filled one shows where each value lands. The filled case goes on to the
 * shared interface holder, the rule that a shared context refuses changes, and a keep-alive too
 * large for the clock type.
 */
#include "hub/core_options.hpp"

#include <gtest/gtest.h>

namespace tarvonic::hub {
namespace {

using namespace std::chrono_literals;

TEST(CoreOptionsTest, DefaultsOfAnEmptyConfiguration) {
  app::Config config;
  auto options = CoreOptions::from_config(config);
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->outbound.keepalive, 15s);
  EXPECT_EQ(options->inbound.keepalive, 15s);
  EXPECT_FALSE(options->outbound.nodelay || options->outbound.fastopen);
  EXPECT_FALSE(options->outbound.send_buffer_size || options->outbound.recv_buffer_size);
  EXPECT_FALSE(options->outbound.connect_timeout || options->outbound.bind_local_addr);
  EXPECT_FALSE(options->inbound.ipv6_only);
  ASSERT_TRUE(options->bind_interface());
  // The holder exists even when no interface is named and only its content is empty, so a name can
  // be set later without replacing the handle.
  EXPECT_FALSE(options->bind_interface()->get());
  ASSERT_TRUE(options->context);
  EXPECT_FALSE(options->context->ipv6_first());
  EXPECT_FALSE(options->context->resolver().has_resolver());
  EXPECT_FALSE(options->fake_ip_mode);

  // Normal mode still carries the default pool over 198.18.0.0/16.
  ASSERT_TRUE(options->fake_ip_pool);
  auto network = options->fake_ip_pool->with([](fakeip::FakeIpPool& p) { return p.network(); });
  EXPECT_EQ(network, *net::parse_ipv4_net("198.18.0.0/16"));
}

TEST(CoreOptionsTest, ValuesFromTheConfiguration) {
  app::Config config;
  config.interface_name = "en0";
  config.ipv6_first = true;
  config.no_delay = true;
  config.fast_open = true;
  // 30 s plus 500,000,000 ns is 30.5 s, expected below as 30500 ms; losing the fraction would give
  // 30000.
  config.keep_alive = app::Duration{30, 500'000'000};
  // Four different sizes, so that swapping send with receive, or inbound with outbound, fails a
  // check.
  config.outbound_send_buffer = 1;
  config.outbound_recv_buffer = 2;
  config.inbound_send_buffer = 3;
  config.inbound_recv_buffer = 4;
  config.dns.enhanced_mode = app::EnhancedMode::FakeIp;
  auto options = CoreOptions::from_config(config);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->outbound.keepalive, 30500ms);
  EXPECT_EQ(options->inbound.keepalive, 30500ms);
  EXPECT_TRUE(options->outbound.nodelay && options->outbound.fastopen);
  EXPECT_TRUE(options->inbound.nodelay && options->inbound.fastopen);
  EXPECT_EQ(options->outbound.send_buffer_size, 1u);
  EXPECT_EQ(options->outbound.recv_buffer_size, 2u);
  EXPECT_EQ(options->inbound.send_buffer_size, 3u);
  EXPECT_EQ(options->inbound.recv_buffer_size, 4u);
  EXPECT_TRUE(options->context->ipv6_first());
  EXPECT_TRUE(options->fake_ip_mode);
  EXPECT_EQ(options->bind_interface()->get(), "en0");

  // The holder is one shared object: a replacement shows through every copy of the handle.
  auto held = options->bind_interface();
  held->set("en1");
  EXPECT_EQ(options->outbound.bind_interface->get(), "en1");

  // Still unshared, so the start-up may set the resolver; once shared the setters refuse.
  auto shared = options->context;
  EXPECT_FALSE(Context::set_ipv6_first(options->context, false));
  shared.reset();
  EXPECT_TRUE(Context::set_ipv6_first(options->context, false));

  // The largest 64-bit count of seconds, which a plain signed cast would turn into -1. The result
  // must stay positive and longer than a hundred years.
  config.keep_alive = app::Duration{~std::uint64_t{0}, 0};
  auto huge = CoreOptions::from_config(config);
  ASSERT_TRUE(huge);
  EXPECT_GT(*huge->outbound.keepalive, std::chrono::hours(24 * 365 * 100));
}

}  // namespace
}  // namespace tarvonic::hub
