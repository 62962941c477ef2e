/*
 * Checks the free functions that read NWEndpoint, NWInterface and ReachabilityFlags values, each
 * from hand-built inputs with no network involved. Two tests walk a table of cases, with
 * SCOPED_TRACE naming the failing row, and then compare one expected column per accessor. The
 * interface test instead compares literal names and the order of a returned list.
 */
#include "NetworkChangeNotifier/extensions.hpp"

#include <gtest/gtest.h>

namespace zyvra::network_change_notifier {
namespace {

// The parse result is dereferenced unchecked, so text must be a valid IPv4 literal.
NWEndpoint::IPv4 v4(const char* text) { return *NWEndpoint::IPv4::fromText(text); }

// Parses the plain address first, then rebuilds it from its raw bytes so that the scope is
// attached separately from the text.
NWEndpoint::IPv6 v6(const char* text, std::optional<std::string> scope = std::nullopt) {
  auto address = *NWEndpoint::IPv6::fromText(text);
  return *NWEndpoint::IPv6::fromBytes(address.rawValue(), std::move(scope));
}

TEST(EndpointAccessorsTest, AddressesOnlyOfHostAndPortEndpointsOfTheirFamily) {
  struct Case {
    const char* name;
    NWEndpoint endpoint;
    bool isHostPort;
    bool isService;
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
  } cases[] = {
      {"IPv4 host",
       {NWEndpoint::HostPort{v4("192.168.1.1"), 443}},
       true,
       false,
       "192.168.1.1",
       std::nullopt},
      {"IPv6 host",
       {NWEndpoint::HostPort{v6("2001:db8::1"), 53}},
       true,
       false,
       std::nullopt,
       "2001:db8::1"},
      {"scoped IPv6 host",
       {NWEndpoint::HostPort{v6("fe80::1", "en0"), 53}},
       true,
       false,
       std::nullopt,
       "fe80::1%en0"},
      {"host by name",
       {NWEndpoint::HostPort{std::string("example.test"), 80}},
       true,
       false,
       std::nullopt,
       std::nullopt},
      {"service",
       {NWEndpoint::Service{"printer", "_ipp._tcp", "local.", "en0"}},
       false,
       true,
       std::nullopt,
       std::nullopt},
      {"unix path",
       {NWEndpoint::UnixPath{"/run/x.sock"}},
       false,
       false,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostPort(c.endpoint).has_value(), c.isHostPort);
    EXPECT_EQ(service(c.endpoint).has_value(), c.isService);
    EXPECT_EQ(iPv4Address(c.endpoint), c.ipv4);
    EXPECT_EQ(iPv6Address(c.endpoint), c.ipv6);
  }
  // These indexes depend on the table's order: row 0 is the IPv4 host and row 4 the service. A row
  // inserted above them shifts both.
  EXPECT_EQ(hostPort(cases[0].endpoint)->port, 443);
  EXPECT_EQ(service(cases[4].endpoint)->interfaceName, "en0");
  EXPECT_EQ(iPv4Addr(NWEndpoint::Host{v4("10.0.0.1")}), "10.0.0.1");
  // An IPv4 host is not mapped into an IPv6 text; the other family's accessor gives nothing.
  EXPECT_EQ(iPv6Addr(NWEndpoint::Host{v4("10.0.0.1")}), std::nullopt);
}

TEST(InterfaceTypeNameTest, NamesAndBsdNamesInOrder) {
  using T = NWInterface::InterfaceType;
  EXPECT_EQ(name(T::wifi), "wifi");
  EXPECT_EQ(name(T::cellular), "cellular");
  EXPECT_EQ(name(T::wiredEthernet), "wiredEthernet");
  EXPECT_EQ(name(T::loopback), "loopback");
  EXPECT_EQ(name(T::other), "other");
  // The names keep the input order: en1 comes first although en0 has the lower index and sorts
  // earlier by name.
  EXPECT_EQ(bsdNames({{"en1", T::wifi, 2}, {"en0", T::wiredEthernet, 1}}),
            (std::vector<std::string>{"en1", "en0"}));
}

TEST(ReachabilityFlagsTest, ActuallyReachableNeedsNoUserWhenAConnectionIsRequired) {
  using F = ReachabilityFlags;
  // The last three columns build on each other. With reachable, connectionRequired and
  // connectionOnDemand set, the connection can come up automatically and without the user, so the
  // host is actually reachable. Adding interventionRequired leaves automatic true but turns the
  // last two false. Without connectionRequired, reachable alone is enough.
  struct Case {
    std::uint32_t flags;
    bool reachable, automatic, withoutUser, actually;
  } cases[] = {
      {F::reachable, true, false, false, true},
      {F::reachable | F::connectionRequired | F::connectionOnDemand, true, true, true, true},
      {F::reachable | F::connectionRequired | F::connectionOnDemand | F::interventionRequired, true,
       true, false, false},
      {F::reachable | F::connectionRequired | F::connectionOnTraffic, true, true, true, true},
      {F::reachable | F::connectionRequired, true, false, false, false},
      {F::connectionOnDemand, false, true, true, false},
      {0, false, false, false, false},
  };
  for (const auto& c : cases) {
    F flags{c.flags};
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(flags.isReachable(), c.reachable);
    EXPECT_EQ(flags.canConnectAutomatically(), c.automatic);
    EXPECT_EQ(flags.canConnectWithoutUserInteraction(), c.withoutUser);
    EXPECT_EQ(flags.isActuallyReachable(), c.actually);
    EXPECT_FALSE(flags.isCellular());
  }
}

}  // namespace
}  // namespace zyvra::network_change_notifier
