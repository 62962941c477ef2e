/*
 * Checks where Context::resolve takes its addresses from and in which order it asks. A resolver
 * set on the context answers alone; without one, address literals are used as they are, then the
 * known-hosts table is asked, then the system lookup. Most tests pass a fake system lookup to the
 * constructor, so that they can count or record its calls, and drive resolve to its end with
 * run_bounded. The setters need a context with a single owner, so each test configures it before
 * sharing it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context/context.hpp"
#include "router_test_support.hpp"

namespace tarvonic {
namespace {

using testing::FakeResolver;
using testing::run_bounded;
using testing::sock;

// A setter works while `context` is the sole owner. Once a second pointer exists it returns an
// error and leaves the earlier value in place.
TEST(ContextTest, SettersRefuseASharedContext) {
  auto context = std::make_shared<Context>();
  EXPECT_FALSE(context->resolver().has_resolver());
  EXPECT_FALSE(context->ipv6_first());
  ASSERT_TRUE(Context::set_ipv6_first(context, true));
  ASSERT_TRUE(Context::set_dns_resolver(context, std::make_shared<FakeResolver>()));
  EXPECT_TRUE(context->ipv6_first());
  EXPECT_TRUE(context->resolver().has_resolver());

  // This copy raises the owner count to two, which is all it takes for the setters below to
  // refuse.
  auto shared = context;
  auto r = Context::set_dns_resolver(context, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot set DNS resolver on a shared context");
  r = Context::set_ipv6_first(context, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot set ipv6_first on a shared context");
  // The refused calls passed nullptr and false, so both values still being true shows that nothing
  // was changed.
  EXPECT_TRUE(context->resolver().has_resolver());
  EXPECT_TRUE(context->ipv6_first());
}

TEST(ContextTest, ResolvesThroughItsResolver) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answer("two.test", {"2001:db8::1", "192.0.2.7"});
  auto context =
      std::make_shared<Context>([](const std::string&) -> Result<std::vector<SocketAddr>> {
        // ADD_FAILURE records the failure without returning, which a lambda with a result needs;
        // the error after it lets resolve finish.
        ADD_FAILURE() << "the system lookup must not run while a resolver is set";
        return fail(ErrorKind::Other, "unexpected");
      });
  ASSERT_TRUE(Context::set_dns_resolver(context, resolver));

  auto found = run_bounded(context->resolve("two.test", 8080));
  ASSERT_TRUE(found) << found.error().text();
  // The answers keep the resolver's order and carry the port given to resolve.
  EXPECT_EQ(*found, (std::vector<SocketAddr>{sock("2001:db8::1", 8080), sock("192.0.2.7", 8080)}));

  auto missing = run_bounded(context->resolve("none.test", 80));
  ASSERT_FALSE(missing);
  // The resolver's own message is wrapped with the host name, and the kind becomes NameResolution.
  EXPECT_EQ(missing.error().kind(), ErrorKind::NameResolution);
  EXPECT_EQ(missing.error().text(), "dns resolve none.test error: no answer for none.test");
  // One entry per name shows that a failed answer is not asked for a second time.
  EXPECT_EQ(resolver->hosts(), (std::vector<std::string>{"two.test", "none.test"}));
}

TEST(ContextTest, SystemLookupRunsOffTheRuntimeThreadAndLiteralsSkipIt) {
  std::atomic<int> calls{0};
  std::atomic<bool> on_runtime_thread{false};
  // Captured by reference and filled in after the context is built, but before the first resolve,
  // so the lookup compares against a settled value.
  std::thread::id runtime_thread;
  auto context = std::make_shared<Context>(
      [&](const std::string& host_port) -> Result<std::vector<SocketAddr>> {
        ++calls;
        if (std::this_thread::get_id() == runtime_thread) on_runtime_thread = true;
        if (host_port == "host.test:443") {
          // The system gives its own ports; the caller's port is what counts.
          return std::vector<SocketAddr>{sock("192.0.2.1", 0), sock("::1", 0)};
        }
        return fail(ErrorKind::Other, "Name or service not known");
      });
  runtime_thread = std::this_thread::get_id();  // run_bounded runs the io_context here

  auto literal = run_bounded(context->resolve("192.0.2.1", 80));
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<SocketAddr>{sock("192.0.2.1", 80)});
  auto literal6 = run_bounded(context->resolve("2001:db8::3", 53));
  ASSERT_TRUE(literal6);
  EXPECT_EQ(*literal6, std::vector<SocketAddr>{sock("2001:db8::3", 53)});
  // Neither the IPv4 nor the IPv6 literal reached the lookup.
  EXPECT_EQ(calls, 0);

  auto named = run_bounded(context->resolve("host.test", 443));
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, (std::vector<SocketAddr>{sock("192.0.2.1", 443), sock("::1", 443)}));

  auto failed = run_bounded(context->resolve("bad.test", 443));
  ASSERT_FALSE(failed);
  // The lookup failed with ErrorKind::Other, yet the caller sees NameResolution with the lookup's
  // text kept at the end.
  EXPECT_EQ(failed.error().kind(), ErrorKind::NameResolution);
  EXPECT_EQ(failed.error().text(), "dns resolve bad.test error: Name or service not known");
  // One call for each of the two names, the failing one included.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(on_runtime_thread);
}

TEST(ContextTest, KnownHostsComeBeforeTheSystemLookup) {
  // The lookup writes this without a lock; it is read only between resolves, after run_bounded has
  // returned.
  std::vector<std::string> asked;
  auto context = std::make_shared<Context>(
      [&](const std::string& host_port) -> Result<std::vector<SocketAddr>> {
        asked.push_back(host_port);
        return std::vector<SocketAddr>{sock("192.0.2.99", 0)};
      });
  // An empty list means the table does not know the host, and the system lookup is asked next.
  ASSERT_TRUE(Context::set_known_hosts(context, [](const std::string& host) {
    std::vector<boost::asio::ip::address> out;
    if (host == "localhost") out.push_back(boost::asio::ip::make_address("127.0.0.1"));
    return out;
  }));
  auto known = run_bounded(context->resolve("localhost", 8000));
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(*known, std::vector<SocketAddr>{sock("127.0.0.1", 8000)});
  // The table's answer was enough, so the system lookup was not called at all.
  EXPECT_TRUE(asked.empty());
  auto other = run_bounded(context->resolve("other.test", 80));
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(*other, std::vector<SocketAddr>{sock("192.0.2.99", 80)});
  // The lookup receives host and port joined in one string, and its own port 0 is replaced by 80
  // in the result.
  EXPECT_EQ(asked, std::vector<std::string>{"other.test:80"});

  // With a resolver of its own the context asks only that.
  auto shared = context;
  EXPECT_EQ(Context::set_known_hosts(context, nullptr).error().text(),
            "cannot set host table on a shared context");
  auto with_resolver = std::make_shared<Context>();
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answer("localhost", {"192.0.2.44"});
  ASSERT_TRUE(Context::set_dns_resolver(with_resolver, resolver));
  ASSERT_TRUE(Context::set_known_hosts(with_resolver, [](const std::string&) {
    return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
  }));
  auto through = run_bounded(with_resolver->resolve("localhost", 1));
  ASSERT_TRUE(through);
  EXPECT_EQ(*through, std::vector<SocketAddr>{sock("192.0.2.44", 1)});
}

// The operating system's own lookup, for a name of the hosts file only.
TEST(ContextTest, SystemLookupOfHostsFileName) {
  auto context = std::make_shared<Context>();
  auto found = run_bounded(context->resolve("localhost", 8080));
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_FALSE(found->empty());
  // The hosts file may map the name to IPv4, IPv6 or both, so only the loopback property and the
  // port are checked, not exact addresses.
  for (const auto& addr : *found) {
    EXPECT_TRUE(addr.address().is_loopback()) << to_string(addr);
    EXPECT_EQ(addr.port(), 8080);
  }
}

}  // namespace
}  // namespace tarvonic
