/*
 * Tests the interface records: their family numbers, equality, coded form, debug text and the
 * lists read from the running system. The plain cases build records by hand or assume no more than
 * a loopback link. The system case is a pair: the visible test checks for namespaces and starts a
 * disabled one, which builds its own links with ip and compares the records with what it set up
 * and with what ip reports.
 */
#include "NetworkKit/interface.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <set>

#include "NetworkKit/decoding_error.hpp"
#include "common/process.hpp"
#include "test_namespace.hpp"

namespace zyvra::network_kit {
namespace {

using Family = Interface::Family;

Interface sample() {
  return Interface("en0", Family::ipv4, "3c:22:fb:00:00:01", "192.168.1.20", "255.255.255.0", true,
                   true, false, true, "192.168.1.255");
}

// Raw values 0 to 3 stand for the families; the numbers on either side, 4 and -1, give nullopt and
// not a nearest match.
TEST(InterfaceTest, FamilyNumbersAndTexts) {
  struct Case {
    std::int64_t raw;
    std::optional<Family> family;
    const char* text;
  } cases[] = {
      {0, Family::ipv4, "IPv4"},   {1, Family::ipv6, "IPv6"},  {2, Family::ethernet, "Ethernet"},
      {3, Family::other, "other"}, {4, std::nullopt, nullptr}, {-1, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Interface::familyFromRawValue(c.raw), c.family) << c.raw;
    if (c.family) {
      EXPECT_EQ(Interface::toString(*c.family), c.text);
    }
  }
}

// b differs from a only in id and broadcast address and is still equal. The two later records each
// change one compared field: a different mask and a missing hardware address.
TEST(InterfaceTest, EqualityLeavesOutIdAndBroadcast) {
  auto a = sample();
  auto b = Interface("en0", Family::ipv4, "3c:22:fb:00:00:01", "192.168.1.20", "255.255.255.0",
                     true, true, false, true, std::nullopt);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a, b);
  auto otherMask = Interface("en0", Family::ipv4, "3c:22:fb:00:00:01", "192.168.1.20",
                             "255.255.0.0", true, true, false, true, "192.168.1.255");
  EXPECT_FALSE(a == otherMask);
  auto noMac = Interface("en0", Family::ipv4, std::nullopt, "192.168.1.20", "255.255.255.0", true,
                         true, false, true, "192.168.1.255");
  EXPECT_FALSE(a == noMac);
}

TEST(InterfaceTest, CodingFormKeysInOrderAndUpperCaseId) {
  auto record = sample();
  auto coded = record.encode();
  std::vector<std::string> keys;
  for (auto& [key, value] : coded.items()) keys.push_back(key);
  // Compares the order of the keys as well as their names, so adding or moving a field in encode
  // needs a change here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "family", "hardwareAddress", "address",
                                            "netmask", "broadcastAddress", "running", "up",
                                            "loopback", "multicastSupported"}));
  // The pattern asks for a version 4 id: a 4 leads the third group, and 8, 9, A or B the fourth.
  std::string id = coded["id"];
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << id;
  // Goes through text and a plain nlohmann::json, which sorts its keys, so decoding cannot lean on
  // their order. Equality skips id and broadcast address, hence the two separate checks.
  auto back = Interface::decode(nlohmann::json::parse(coded.dump()));
  EXPECT_EQ(back, record);
  EXPECT_EQ(back.id, record.id);
  EXPECT_EQ(back.broadcastAddress(), record.broadcastAddress());

  // A missing netmask is allowed and reads as nullopt, unlike the missing up and id in the table
  // below.
  auto without = nlohmann::json::parse(coded.dump());
  without.erase("netmask");
  EXPECT_FALSE(Interface::decode(without).netmask());
  auto lowerId = nlohmann::json::parse(coded.dump());
  std::string lower = id;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  lowerId["id"] = lower;
  EXPECT_EQ(Interface::decode(lowerId).id, record.id);

  // Each row spoils one key of a fresh valid copy. A number outside the families counts as corrupt
  // data, text in place of a number as a wrong type, and 1 is not taken as true.
  struct Bad {
    const char* what;
    const char* key;
    nlohmann::json value;  // null: the key is removed
    DecodingError::Kind kind;
  } bad[] = {
      {"family 7", "family", 7, DecodingError::Kind::dataCorrupted},
      {"family as text", "family", "0", DecodingError::Kind::typeMismatch},
      {"no up", "up", nullptr, DecodingError::Kind::keyNotFound},
      {"no id", "id", nullptr, DecodingError::Kind::keyNotFound},
      {"bad id", "id", "not-a-uuid", DecodingError::Kind::dataCorrupted},
      {"running as number", "running", 1, DecodingError::Kind::typeMismatch},
  };
  for (const auto& c : bad) {
    auto json = nlohmann::json::parse(coded.dump());
    if (c.value.is_null()) {
      json.erase(c.key);
    } else {
      json[c.key] = c.value;
    }
    try {
      Interface::decode(json);
      ADD_FAILURE() << c.what << " decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.what;
    }
  }
}

TEST(InterfaceTest, DebugTextAndAddressBytes) {
  auto down = Interface("utun3", Family::other, std::nullopt, std::nullopt, std::nullopt, false,
                        false, false, false, std::nullopt);
  // The down form has no blank between its two brackets, while the up form below has one; an
  // absent address leaves out the ip part altogether.
  EXPECT_EQ(down.debugDescription(), "Interface name:utun3 family:other (down)(not running)");
  EXPECT_EQ(sample().debugDescription(),
            "Interface name:en0 family:ipv4 ip:192.168.1.20 (up) (running)");
  EXPECT_EQ(sample().description(), "en0");

  EXPECT_EQ(sample().addressBytes(), (std::vector<std::uint8_t>{192, 168, 1, 20}));
  auto v6 = Interface("en0", Family::ipv6, std::nullopt, "fe80::1", std::nullopt, true, true, false,
                      true, std::nullopt);
  ASSERT_TRUE(v6.addressBytes());
  EXPECT_EQ(v6.addressBytes()->size(), 16u);
  auto link = Interface("en0", Family::ethernet, std::nullopt, "3c:22:fb:00:00:01", std::nullopt,
                        true, true, false, true, std::nullopt);
  EXPECT_FALSE(link.addressBytes());
  // The family decides how the address text is read, so an IPv6 text in an IPv4 record gives no
  // bytes, just as the Ethernet record above gives none.
  auto wrong = Interface("en0", Family::ipv4, std::nullopt, "fe80::1", std::nullopt, true, true,
                         false, true, std::nullopt);
  EXPECT_FALSE(wrong.addressBytes());
}

TEST(InterfaceTest, NameListHoldsEachNameOnce) {
  // The filter takes everything. A link with several addresses has several records but must be
  // named once, so the set and the list have to be the same size.
  auto names = Interface::interfaceNameList([](const std::string&, Family) { return true; });
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  EXPECT_EQ(unique.count(""), 0u);
  EXPECT_EQ(unique.count("lo"), 1u);
  for (const auto& record : Interface::allInterfaces()) {
    EXPECT_TRUE(record.family() == Family::ipv4 || record.family() == Family::ipv6);
    EXPECT_EQ(unique.count(record.name()), 1u) << record.name();
  }
}

constexpr const char* kMac = "02:00:00:aa:bb:cc";

TEST(InterfaceSystemTest, RecordsOfALinkMadeByTheTest) {
  if (auto why = testing::whyNoTestNamespace(); !why.empty()) GTEST_SKIP() << why;
  EXPECT_TRUE(testing::passesInPrivateNetworkAndMounts("InterfaceSystemTest.DISABLED_Inside"));
}

// The addresses of `link` in the kernel's order, as `ip` lists them.
std::vector<std::string> kernelOrder(const std::string& link) {
  auto result = tarvonic::common::run_process({"ip", "-o", "addr", "show", "dev", link},
                                              std::chrono::seconds(10));
  std::vector<std::string> addresses;
  if (!result) return addresses;
  std::regex row(R"(\s(inet6?)\s+([0-9a-f.:]+)/)");
  for (std::sregex_iterator it(result->output.begin(), result->output.end(), row), end; it != end;
       ++it) {
    addresses.push_back((*it)[2]);
  }
  return addresses;
}

TEST(InterfaceSystemTest, DISABLED_Inside) {
  // Stops at once outside the namespace, since the steps below mount over /sys and change links.
  ASSERT_TRUE(testing::insideTestNamespace());
  // A sysfs of this namespace's own, for the walk of /sys/class/net.
  ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
  // In the steps below, addrgenmode none comes before the links go up, or the kernel would add a
  // link-local address and d0 would have more than three records. nodad makes the IPv6 addresses
  // usable without the wait for duplicate detection.
  std::string log;
  // A veth pair stands in for a plain link: the dummy driver is not on every machine.
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
           {"ip", "link", "set", "d0", "address", kMac},
           {"ip", "link", "set", "d0", "addrgenmode", "none"},
           {"ip", "link", "set", "d1", "addrgenmode", "none"},
           {"ip", "addr", "add", "10.20.0.5/24", "broadcast", "10.20.0.255", "dev", "d0"},
           {"ip", "addr", "add", "fd00:20::5/64", "dev", "d0", "nodad"},
           {"ip", "addr", "add", "fd00:20::6/64", "dev", "d0", "nodad"},
           {"ip", "addr", "add", "10.21.0.6/24", "dev", "d1"},
           {"ip", "link", "set", "d1", "up"},
           {"ip", "link", "set", "d0", "up"}}) {
    ASSERT_TRUE(testing::run(step, &log)) << log;
  }
  // A point-to-point link: its peer's record is no broadcast address.
  int tun = testing::openTun("zt0");
  // The descriptor stays open until the end of the test, because a tun link that is not persistent
  // vanishes with it.
  ASSERT_GE(tun, 0);
  ASSERT_TRUE(
      testing::run({"ip", "addr", "add", "10.22.0.1", "peer", "10.22.0.2", "dev", "zt0"}, &log))
      << log;
  ASSERT_TRUE(testing::run({"ip", "link", "set", "zt0", "up"}, &log)) << log;

  std::vector<Interface> d0;
  for (auto& record : Interface::allInterfaces()) {
    if (record.name() == "d0") d0.push_back(record);
  }
  // One IPv4 and two IPv6 addresses were added to d0, and each makes a record of its own.
  ASSERT_EQ(d0.size(), 3u);
  std::vector<std::string> addresses;
  std::set<std::string> ids;
  for (const auto& record : d0) {
    addresses.push_back(record.address().value_or("?"));
    ids.insert(record.id.uuidString());
    EXPECT_EQ(record.hardwareAddress(), kMac);
    EXPECT_TRUE(record.isUp());
    EXPECT_FALSE(record.isLoopback());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(addresses, kernelOrder("d0"));
  // The checks by index rely on the IPv4 record coming first, the order just compared with that of
  // ip.
  EXPECT_EQ(d0[0].family(), Family::ipv4);
  EXPECT_EQ(d0[0].netmask(), "255.255.255.0");
  EXPECT_EQ(d0[0].broadcastAddress(), "10.20.0.255");
  // An IPv6 mask is written as an address: the 64 bits of /64 fill the first four groups.
  EXPECT_EQ(d0[1].netmask(), "ffff:ffff:ffff:ffff::");
  EXPECT_FALSE(d0[1].broadcastAddress());

  // Each flag is set when its record is met, so the checks in the loop cannot pass merely because
  // the link is absent.
  bool sawLoopback = false;
  bool sawTun = false;
  bool sawUnsetBroadcast = false;
  for (auto& record : Interface::allInterfaces()) {
    if (record.name() == "zt0" && record.family() == Family::ipv4) {
      sawTun = true;
      EXPECT_FALSE(record.broadcastAddress());
      EXPECT_FALSE(record.hardwareAddress());
    }
    if (record.name() == "d1" && record.family() == Family::ipv4) {
      // The address of d1 was added without a broadcast, so none may be made up from the mask.
      sawUnsetBroadcast = true;
      EXPECT_FALSE(record.broadcastAddress());
    }
    if (record.name() != "lo") continue;
    sawLoopback = true;
    EXPECT_TRUE(record.isLoopback());
    EXPECT_FALSE(record.hardwareAddress());
    EXPECT_FALSE(record.broadcastAddress());
  }
  EXPECT_TRUE(sawLoopback);
  EXPECT_TRUE(sawTun);
  EXPECT_TRUE(sawUnsetBroadcast);

  auto links =
      Interface::interfaces([](const std::string&, Family f) { return f == Family::ethernet; });
  std::map<std::string, std::optional<std::string>> linkAddresses;
  for (const auto& record : links) {
    EXPECT_EQ(record.family(), Family::ethernet);
    linkAddresses[record.name()] = record.address();
  }
  // count comes before the use of [], which would insert an empty entry for a missing name and
  // hide its absence.
  ASSERT_TRUE(linkAddresses.count("d0"));
  EXPECT_EQ(linkAddresses["d0"], kMac);
  ASSERT_TRUE(linkAddresses.count("lo"));
  EXPECT_FALSE(linkAddresses["lo"]);
  ASSERT_TRUE(linkAddresses.count("d1"));
  ASSERT_TRUE(linkAddresses["d1"]);
  // The kernel picks the address of d1, so only its length is known: six pairs of digits and five
  // colons make 17.
  EXPECT_EQ(linkAddresses["d1"]->size(), 17u);
  // A tun link has no link-layer address: no record, or one without an address text.
  EXPECT_FALSE(linkAddresses.count("zt0") && linkAddresses["zt0"]);

  auto ports = Interface::allNetworkInterfaceInfo();
  auto port = std::find_if(ports.begin(), ports.end(), [](auto& p) { return p.bsdName == "d0"; });
  ASSERT_NE(port, ports.end());
  EXPECT_EQ(port->ethernetAddress, kMac);
  EXPECT_EQ(port->interfaceType, "Ethernet");
  // The loopback link is left out of this list, though interfaces() above does report it.
  EXPECT_TRUE(std::none_of(ports.begin(), ports.end(), [](auto& p) { return p.bsdName == "lo"; }));
  ::close(tun);
}

}  // namespace
}  // namespace zyvra::network_kit
