/*
 * Checks how NetworkInterface values are made, compared, encoded and looked up. Values come from
 * three sources: a network path with fixed lookups, JSON text, and a directory tree that describes
 * links. The path and coding tests use fixed inputs, so their results are exact, while the lookup
 * test asks the machine it runs on and relies on its loopback link. The tree test builds a
 * temporary directory and removes it at the end.
 */
#include "NetworkChangeNotifier/network_interface.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace zyvra::network_change_notifier {
namespace {

using network_kit::NWInterface;
using network_kit::NWPath;
using PathType = NWInterface::InterfaceType;
using Type = NetworkInterface::InterfaceType;
using IPEndpoint = NetworkInterface::IPEndpoint;
using nlohmann::json;

// Lookups that answer from the test: one address per name, fixed gateways and clock.
NetworkInterface::Lookups fixedLookups() {
  // The last part of the address is the length of the name, so "en0" gets 10.0.0.3. This shows
  // that the chosen link's name was passed to the lookup. The name must be present, as it is
  // dereferenced unchecked.
  return {[](const std::optional<std::string>& name) -> std::optional<IPEndpoint> {
            return IPEndpoint{"10.0.0." + std::to_string(name->size()), std::nullopt};
          },
          [](const std::optional<std::string>&) -> std::optional<IPEndpoint> {
            return IPEndpoint{"10.0.0.254", "fe80::1"};
          },
          [] { return 1700000000.5; }};
}

// A value with every field set.
NetworkInterface fullInterface() {
  // The values are given by position, so a change in the order of the members changes what this
  // builds.
  return {"en0",
          "Wi-Fi",
          "aa:bb:cc:dd:ee:ff",
          IPEndpoint{"10.0.0.2", "fe80::2"},
          IPEndpoint{"10.0.0.1", std::nullopt},
          "IEEE80211",
          Type::wifi,
          100.25};
}

// A link counts as used when its type is in the path's list of used types. Among used links the
// first that is not other wins; if there is none, an available link that is not other is taken, as
// when a tunnel is in use and Wi-Fi merely available gives en0. With wired and Wi-Fi listed but
// only Wi-Fi used, the result is en0 although wired comes first. An unsatisfied path gives
// nothing.
TEST(NetworkInterfaceFromPathTest, ChoosesTheFirstUsedLinkThatIsNotOther) {
  NWInterface wifi{"en0", PathType::wifi, 2};
  NWInterface wired{"en1", PathType::wiredEthernet, 3};
  NWInterface tunnel{"utun3", PathType::other, 9};
  struct Case {
    const char* name;
    NWPath path;
    std::optional<std::string> chosen;
  } cases[] = {
      {"unsatisfied, even with links",
       {NWPath::Status::unsatisfied, {wifi}, {PathType::wifi}},
       std::nullopt},
      {"only other in use, an available Wi-Fi",
       {NWPath::Status::satisfied, {tunnel, wifi}, {PathType::other}},
       "en0"},
      {"wired then Wi-Fi in use",
       {NWPath::Status::satisfied, {wired, wifi}, {PathType::wiredEthernet, PathType::wifi}},
       "en1"},
      {"Wi-Fi in use before an unused wired",
       {NWPath::Status::satisfied, {wired, wifi}, {PathType::wifi}},
       "en0"},
      {"only other", {NWPath::Status::satisfied, {tunnel}, {PathType::other}}, std::nullopt},
      {"no links", {NWPath::Status::satisfied, {}, {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = NetworkInterface::fromPath(c.path, fixedLookups());
    // Stops the test on a mismatch, because the next check dereferences the expected name whenever
    // an interface was made.
    ASSERT_EQ(made.has_value(), c.chosen.has_value());
    if (made) {
      EXPECT_EQ(made->bsdName, *c.chosen);
    }
  }

  // Row 2 is the case that chooses en1, used here to check the remaining fields. Its name has
  // three characters, hence the address 10.0.0.3.
  auto made = NetworkInterface::fromPath(cases[2].path, fixedLookups());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->type, Type::wiredEthernet);
  EXPECT_EQ(made->address, (IPEndpoint{"10.0.0.3", std::nullopt}));
  EXPECT_EQ(made->gateway, (IPEndpoint{"10.0.0.254", "fe80::1"}));
  EXPECT_EQ(made->timestamp, 1700000000.5);
  // A path carries no display name, hardware address or kind, so fromPath leaves these absent.
  EXPECT_EQ(made->displayName, std::nullopt);
  EXPECT_EQ(made->hardMAC, std::nullopt);
  EXPECT_EQ(made->kind, std::nullopt);
}

TEST(NetworkInterfaceTest, EqualOnNameAndAddressesOnly) {
  auto base = fullInterface();
  // Changes every field that must not count towards equality, all at once; the name and address
  // stay as they were.
  auto otherExtras = base;
  otherExtras.displayName.reset();
  otherExtras.hardMAC = "00:00:00:00:00:01";
  otherExtras.gateway.reset();
  otherExtras.kind.reset();
  otherExtras.type = Type::other;
  otherExtras.timestamp = 200;
  EXPECT_EQ(base, otherExtras);

  // Each variant below differs from base in exactly one part that counts, so a failure cannot be
  // hidden by a second difference.
  auto otherV6 = base;
  otherV6.address->iPv6Address = "fe80::3";
  auto noV6 = base;
  noV6.address->iPv6Address.reset();
  auto noAddress = base;
  noAddress.address.reset();
  auto emptyAddress = base;
  emptyAddress.address = IPEndpoint{};
  auto otherName = base;
  otherName.bsdName = "en1";
  for (const auto* different : {&otherV6, &noV6, &noAddress, &otherName}) {
    EXPECT_NE(base, *different);
  }
  EXPECT_NE(noAddress, emptyAddress);  // an endpoint without texts is still an endpoint
}

TEST(NetworkInterfaceCodingTest, DescriptionMapHoldsOnlyTheKeysThatArePresent) {
  NWPath path{NWPath::Status::satisfied, {{"en0", PathType::wifi, 2}}, {PathType::wifi}};
  auto fromPath = NetworkInterface::fromPath(path, fixedLookups());
  ASSERT_TRUE(fromPath);
  auto map = fromPath->descriptionMap();
  ASSERT_TRUE(map);
  // The exact text also fixes the order of the keys. Absent fields are left out rather than
  // written as null, and the same holds inside address, which has no IPv6 text here.
  EXPECT_EQ(map->dump(), R"({"bsdName":"en0","address":{"iPv4Address":"10.0.0.3"},)"
                         R"("gateway":{"iPv4Address":"10.0.0.254","iPv6Address":"fe80::1"},)"
                         R"("type":"wifi","timestamp":1700000000.5})");

  // An endpoint that is present but has no texts is written as an empty object, which keeps it
  // distinct from a missing address.
  NetworkInterface bare{"en5", {}, {}, IPEndpoint{}, {}, {}, Type::other, 1};
  EXPECT_EQ(bare.descriptionMap()->at("address"), nlohmann::ordered_json::object());

  auto full = fullInterface();
  std::vector<std::string> keys;
  auto fullMap = full.descriptionMap();
  ASSERT_TRUE(fullMap);
  for (const auto& [key, value] : fullMap->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bsdName", "displayName", "hardMAC", "address",
                                            "gateway", "kind", "type", "timestamp"}));

  // JSON has no way to write NaN, so the whole map is absent instead of holding a broken
  // timestamp.
  bare.timestamp = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(bare.descriptionMap(), std::nullopt);
}

TEST(NetworkInterfaceCodingTest, DecodesWhatItEncodesAndNamesTheKeyAtFault) {
  auto full = fullInterface();
  // Goes through text and back, so the check covers what a reader of the written JSON would get,
  // not just the object in memory.
  auto back = NetworkInterface::decode(json::parse(full.encode().dump()));
  ASSERT_TRUE(back) << back.error();
  // Compares the encodings because operator== looks only at the name and addresses and would miss
  // a lost kind, gateway or timestamp.
  EXPECT_EQ(back->encode(), full.encode());

  // Rows without an error key must decode. Unknown keys are ignored, and a null kind is treated
  // like a missing one. The type must be one of the raw values, so "ethernet" is refused.
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> errorKey;  // none: decodes
  } cases[] = {
      {"no kind", R"({"bsdName":"en0","type":"wifi","timestamp":1})", std::nullopt},
      {"unknown keys and nulls",
       R"({"bsdName":"en0","kind":null,"x":1,"type":"other","timestamp":2})", std::nullopt},
      {"a whole-number time", R"({"bsdName":"en0","type":"cellular","timestamp":3})", std::nullopt},
      {"type ethernet", R"({"bsdName":"en0","type":"ethernet","timestamp":1})", "type"},
      {"no type", R"({"bsdName":"en0","timestamp":1})", "type"},
      {"no bsdName", R"({"type":"wifi","timestamp":1})", "bsdName"},
      {"no timestamp", R"({"bsdName":"en0","type":"wifi"})", "timestamp"},
      {"time as text", R"({"bsdName":"en0","type":"wifi","timestamp":"1"})", "timestamp"},
      {"address of the wrong kind",
       R"({"bsdName":"en0","address":"10.0.0.1","type":"wifi","timestamp":1})", "address"},
      {"address text of the wrong kind",
       R"({"bsdName":"en0","address":{"iPv4Address":4},"type":"wifi","timestamp":1})", "address"},
      {"name of the wrong kind", R"({"bsdName":7,"type":"wifi","timestamp":1})", "bsdName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = NetworkInterface::decode(json::parse(c.text));
    ASSERT_EQ(decoded.has_value(), !c.errorKey.has_value());
    if (c.errorKey) {
      // The message must begin with the key in quotes. A fault inside the address object is
      // reported under the outer key, so a numeric iPv4Address gives "address".
      EXPECT_TRUE(decoded.error().starts_with("\"" + *c.errorKey + "\"")) << decoded.error();
    } else {
      EXPECT_EQ(decoded->kind, std::nullopt);
    }
  }
  // Valid JSON that is not an object is also an error.
  EXPECT_FALSE(NetworkInterface::decode(json::array()));
}

// Kind texts and raw values are two separate vocabularies. Kinds are matched with their case, so
// "Ethernet" is wired while "ethernet" falls back to other, as does a missing kind. An unknown raw
// value gives no type at all.
TEST(InterfaceTypeTest, KindTextsAndRawValues) {
  struct Case {
    std::optional<std::string> kind;
    Type type;
  } cases[] = {
      {"Ethernet", Type::wiredEthernet}, {"IEEE80211", Type::wifi}, {"WWAN", Type::wifi},
      {"Bluetooth", Type::bluetooth},    {"Bridge", Type::other},   {"ethernet", Type::other},
      {std::nullopt, Type::other}};
  for (const auto& c : cases) {
    EXPECT_EQ(interfaceTypeFromKind(c.kind), c.type) << c.kind.value_or("(none)");
  }
  // Each listed type must survive the trip to its raw value and back, so a type whose text is
  // changed on one side only is caught.
  for (Type t : {Type::wifi, Type::cellular, Type::wiredEthernet, Type::bluetooth, Type::loopback,
                 Type::other}) {
    EXPECT_EQ(interfaceTypeFromRawValue(rawValue(t)), t);
  }
  EXPECT_EQ(interfaceTypeFromRawValue("ethernet"), std::nullopt);
  EXPECT_EQ(interfaceTypeFromPath(PathType::loopback), Type::loopback);
  EXPECT_EQ(interfaceTypeFromPath(PathType::cellular), Type::cellular);
}

TEST(NetworkInterfaceLookupsTest, AbsentForNoNameAndTheLoopbackAddress) {
  // No name and an empty name both give no endpoint at all, whereas the unknown link further down
  // gives an endpoint without texts.
  for (const auto& name : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(NetworkInterface::getIPAddress(name), std::nullopt);
    EXPECT_EQ(NetworkInterface::getGateway(name), std::nullopt);
  }
  // Depends on the machine having a link called lo that carries 127.0.0.1.
  EXPECT_EQ(NetworkInterface::getIPAddress("lo")->iPv4Address, "127.0.0.1");
  EXPECT_EQ(NetworkInterface::getGateway("lo"), IPEndpoint{});
  EXPECT_EQ(NetworkInterface::getIPAddress("zyvra-none0"), IPEndpoint{});
  // The Wi-Fi name has no lookup yet.
  EXPECT_EQ(NetworkInterface::currentWifiSSID(), std::nullopt);
  EXPECT_EQ(NetworkInterface::wifiSSID("wlan0"), std::nullopt);
}

TEST(NetworkInterfaceAllTest, ListsTheHardwarePortsOfTheTree) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's tree;
  // anything left under the same name is cleared first.
  auto root = fs::temp_directory_path() / ("zyvra-all-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Writes one link as a directory with an ifindex, a type and an address file, each ending in a
  // newline.
  auto add = [&](const std::string& name, int index, int type, const std::string& address) {
    fs::create_directories(root / name);
    std::ofstream(root / name / "ifindex") << index << "\n";
    std::ofstream(root / name / "type") << type << "\n";
    std::ofstream(root / name / "address") << address << "\n";
  };
  add("lo", 1, 772, "00:00:00:00:00:00");
  add("zy-eth0", 2, 1, "3c:22:fb:00:00:02");
  add("zy-wlan0", 3, 1, "3c:22:fb:00:00:03");
  // Both zy-eth0 and zy-wlan0 have type 1; this directory is the difference that makes the second
  // one Wi-Fi.
  fs::create_directory(root / "zy-wlan0" / "phy80211");
  add("zy-tun0", 4, 65534, "");

  auto all = NetworkInterface::all(root);
  // Of the four links only the two with type 1 are listed; lo and the tunnel are left out. The
  // size must be right before the elements are indexed.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].bsdName, "zy-eth0");
  EXPECT_EQ(all[0].displayName, "zy-eth0");
  EXPECT_EQ(all[0].hardMAC, "3c:22:fb:00:00:02");
  EXPECT_EQ(all[0].kind, "Ethernet");
  EXPECT_EQ(all[0].type, Type::wiredEthernet);
  EXPECT_EQ(all[0].address, IPEndpoint{});  // no such link on this machine
  EXPECT_EQ(all[1].kind, "IEEE80211");
  EXPECT_EQ(all[1].type, Type::wifi);
  // The lookups by name work on the same tree and give nothing for the links that all() leaves
  // out.
  EXPECT_EQ(NetworkInterface::displayNameWith("zy-wlan0", root), "zy-wlan0");
  EXPECT_EQ(NetworkInterface::hardMACWith("zy-wlan0", root), "3c:22:fb:00:00:03");
  EXPECT_EQ(NetworkInterface::hardMACWith("zy-tun0", root), std::nullopt);
  EXPECT_EQ(NetworkInterface::displayNameWith("lo", root), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace zyvra::network_change_notifier
