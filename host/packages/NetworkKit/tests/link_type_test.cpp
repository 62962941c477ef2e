/*
 * Checks, on hand-made link and route records, how a link gets its type and how links and routes
 * become a path. The helpers build records with ordinary defaults, and each test changes just the
 * facts that matter to it. No real interface is touched, so the indexes are arbitrary numbers that
 * only have to match between links and route hops.
 */
#include "NetworkKit/link_type.hpp"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

namespace zyvra::network_kit {
namespace {

using Type = NWInterface::InterfaceType;

// IFF_UP is the administrative state and IFF_RUNNING the operational one; a usable link has both.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// The defaults describe a working veth with a six-byte Ethernet address. The facts outside the
// link record start as false and empty, and tests set wireless or devType afterwards.
LinkFacts link(int index, std::string name, std::string kind = "veth",
               unsigned short arpType = ARPHRD_ETHER, std::size_t addressLength = 6,
               unsigned flags = kUp) {
  return {{index, std::move(name), flags, arpType, addressLength, std::move(kind)}, false, {}};
}

// The zero after the type is the prefix length, which is what makes this a default route. It has a
// single hop, through link oif, without a gateway.
RouteRecord defaultRoute(int oif, std::uint32_t metric, int family = AF_INET,
                         unsigned char type = RTN_UNICAST) {
  return {family, RT_TABLE_MAIN, type, 0, metric, {{oif, family, std::nullopt}}};
}

// Specific facts have to win over the Ethernet look. The tap has an Ethernet type and six address
// bytes, yet its tun kind makes it other; wwan1 looks like plain Ethernet, yet its devType makes
// it cellular. An Ethernet type alone is not enough either: odd0 has no address bytes and is
// other.
TEST(LinkTypeTest, ClassifiesByLoopbackDriverSysfsAndAddress) {
  auto wifi = link(3, "wlan0", "");
  wifi.wireless = true;
  auto modem = link(4, "wwan0", "", ARPHRD_NONE, 0, kUp);
  modem.devType = "wwan";
  auto ethernetModem = link(5, "wwan1", "");
  ethernetModem.devType = "wwan";
  struct Case {
    const char* name;
    LinkFacts facts;
    Type type;
  } cases[] = {
      {"loopback flag", link(1, "lo", "", ARPHRD_LOOPBACK, 6, kUp | IFF_LOOPBACK), Type::loopback},
      {"veth", link(2, "v0"), Type::wiredEthernet},
      {"plain Ethernet without a kind", link(2, "eth0", ""), Type::wiredEthernet},
      {"a tap has an Ethernet address but is a tunnel", link(6, "tap0", "tun"), Type::other},
      {"tun", link(7, "tun0", "tun", ARPHRD_NONE, 0), Type::other},
      {"wireguard", link(8, "wg0", "wireguard", ARPHRD_NONE, 0), Type::other},
      {"ppp", link(9, "ppp0", "ppp", ARPHRD_PPP, 0), Type::other},
      {"no Ethernet address", link(10, "ipip0", "ipip", ARPHRD_TUNNEL, 4), Type::other},
      {"an Ethernet type with a short address", link(11, "odd0", "", ARPHRD_ETHER, 0), Type::other},
      {"phy80211", wifi, Type::wifi},
      {"raw-IP modem", modem, Type::cellular},
      {"Ethernet modem", ethernetModem, Type::cellular},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyLink(c.facts), c.type) << c.name;
  }
}

// Status and availability are judged separately: v1 stays available in each row, even where no
// usable default route makes the path satisfied. The loopback link and the link without carrier
// are never listed, and a default route through them does not count. An IPv6 default alone is
// enough.
TEST(BuildPathTest, SatisfiedOnlyByAnUpNonLoopbackLinkWithADefaultRoute) {
  auto lo = link(1, "lo", "", ARPHRD_LOOPBACK, 6, kUp | IFF_LOOPBACK);
  auto down = link(2, "v0", "veth", ARPHRD_ETHER, 6, IFF_UP);  // no carrier
  auto v1 = link(3, "v1");
  struct Case {
    const char* name;
    std::vector<LinkFacts> links;
    std::vector<RouteRecord> routes;
    NWPath::Status status;
    std::vector<std::string> available;
  } cases[] = {
      {"no routes", {lo, v1}, {}, NWPath::Status::unsatisfied, {"v1"}},
      {"default on loopback", {lo, v1}, {defaultRoute(1, 0)}, NWPath::Status::unsatisfied, {"v1"}},
      {"default on a link without carrier",
       {lo, down, v1},
       {defaultRoute(2, 0)},
       NWPath::Status::unsatisfied,
       {"v1"}},
      {"an unreachable default",
       {v1},
       {defaultRoute(3, 0, AF_INET, RTN_UNREACHABLE)},
       NWPath::Status::unsatisfied,
       {"v1"}},
      {"a route that is not the default",
       {v1},
       {{AF_INET, RT_TABLE_MAIN, RTN_UNICAST, 24, 0, {{3, 0, std::nullopt}}}},
       NWPath::Status::unsatisfied,
       {"v1"}},
      {"an IPv6 default",
       {lo, v1},
       {defaultRoute(3, 1024, AF_INET6)},
       NWPath::Status::satisfied,
       {"v1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = buildPath(c.links, c.routes);
    EXPECT_EQ(path.status, c.status);
    std::vector<std::string> names;
    for (const auto& i : path.availableInterfaces) names.push_back(i.name);
    EXPECT_EQ(names, c.available);
  }
}

TEST(BuildPathTest, DefaultRouteLinksComeFirstByMetricAndGiveTheUsedTypes) {
  auto v0 = link(2, "v0");
  auto tun = link(5, "t0", "tun", ARPHRD_NONE, 0);
  auto idle = link(3, "eth1", "");
  auto wifi = link(4, "wlan0", "");
  wifi.wireless = true;
  // One route with two hops gives both links the metric 600.
  RouteRecord multipath{AF_INET, RT_TABLE_MAIN, RTN_UNICAST, 0, 600, {{2, 0, {}}, {4, 0, {}}}};
  auto path = buildPath({v0, idle, wifi, tun}, {defaultRoute(2, 100), defaultRoute(5, 50),
                                                multipath, defaultRoute(2, 1024, AF_INET6)});
  // The order follows each link's lowest default metric: t0 at 50, v0 at 100 (not 600 or 1024),
  // wlan0 at 600 through the second hop. eth1 has no default route and comes last.
  EXPECT_EQ(path.status, NWPath::Status::satisfied);
  std::vector<NWInterface> expected = {{"t0", Type::other, 5},
                                       {"v0", Type::wiredEthernet, 2},
                                       {"wlan0", Type::wifi, 4},
                                       {"eth1", Type::wiredEthernet, 3}};
  EXPECT_EQ(path.availableInterfaces, expected);
  // v0 is reached by three default routes, but its type is listed once.
  EXPECT_EQ(path.usedTypes, (std::vector<Type>{Type::other, Type::wiredEthernet, Type::wifi}));
  EXPECT_FALSE(path.usesInterfaceType(Type::cellular));
}

}  // namespace
}  // namespace zyvra::network_kit
