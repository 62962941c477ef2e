/*
 * Checks single addresses of both families: which count as local, which texts parse and how they
 * print, how resolver entries convert, and how values are coded to JSON and back. Some tests use
 * IPv4Address and IPv6Address directly; others go through ipAddressFromText, whose result holds
 * either family and is read with std::visit or the family helpers.
 */
#include "NetworkKit/ip_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "NetworkKit/decoding_error.hpp"

namespace zyvra::network_kit {
namespace {

TEST(IPAddressTest, LocalAddressesStayOnTheHostOrItsLink) {
  struct Case {
    const char* text;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},    {"127.255.0.9", true}, {"169.254.10.1", true},
      {"224.0.0.251", true},  {"239.1.1.1", true},   {"192.168.1.10", false},
      {"10.0.0.1", false},    {"172.16.0.1", false}, {"198.51.100.7", false},
      {"::1", true},          {"fe80::1", true},     {"febf::1", true},
      {"fd00::1", true},      {"fc00::1", true},     {"ff02::1", true},
      {"2001:db8::1", false}, {"fec0::1", false},    {"::", false},
  };
  for (const auto& c : cases) {
    auto address = ipAddressFromText(c.text);
    ASSERT_TRUE(address) << c.text;
    bool local = std::visit([](const auto& a) { return a.isLocalAddress(); }, *address);
    EXPECT_EQ(local, c.local) << c.text;
  }
}

// Each text goes to both parsers, so a row also shows that the other family refuses it. An
// interface after % is kept for either family, but it must not be empty or contain a space.
// Printing gives the short lower-case form: 2001:DB8:0:0::1 comes back as 2001:db8::1.
TEST(IPAddressTest, TextsWithAndWithoutInterface) {
  struct Case {
    const char* text;
    bool v4;
    bool v6;
    const char* printed;
  } cases[] = {
      {"192.0.2.1", true, false, "192.0.2.1"},
      {"192.0.2.1%eth0", true, false, "192.0.2.1%eth0"},
      {"2001:DB8:0:0::1", false, true, "2001:db8::1"},
      {"fe80::1%wlan0", false, true, "fe80::1%wlan0"},
      {"::ffff:192.0.2.1", false, true, "::ffff:192.0.2.1"},
      {"300.1.2.3", false, false, nullptr},
      {"01.2.3.4", false, false, nullptr},
      {"10.0.0.0/8", false, false, nullptr},
      {"fe80::1%", false, false, nullptr},
      {"fe80::1%a b", false, false, nullptr},
      {"", false, false, nullptr},
  };
  for (const auto& c : cases) {
    auto v4 = IPv4Address::fromText(c.text);
    auto v6 = IPv6Address::fromText(c.text);
    EXPECT_EQ(bool(v4), c.v4) << c.text;
    EXPECT_EQ(bool(v6), c.v6) << c.text;
    // Rows that neither parser accepts have a null printed text, so it is compared only after a
    // successful parse.
    if (v4) {
      EXPECT_EQ(v4->text(), c.printed);
    }
    if (v6) {
      EXPECT_EQ(v6->text(), c.printed);
    }
  }
}

TEST(IPAddressTest, ResolverEntriesOfTheOtherFamilyGiveNothingAndScopesAreDropped) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(53);
  ::inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  addrinfo entry4{};
  entry4.ai_family = AF_INET;
  entry4.ai_addr = reinterpret_cast<sockaddr*>(&v4);
  entry4.ai_addrlen = sizeof v4;

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // A nonzero scope is set so that the checks below can show it is dropped: the text has no % part
  // and interfaceName() is empty.
  v6.sin6_scope_id = 2;
  ::inet_pton(AF_INET6, "fe80::7", &v6.sin6_addr);
  addrinfo entry6{};
  entry6.ai_family = AF_INET6;
  entry6.ai_addr = reinterpret_cast<sockaddr*>(&v6);
  entry6.ai_addrlen = sizeof v6;

  EXPECT_FALSE(IPv4Address::fromAddrInfo(entry6));
  EXPECT_FALSE(IPv6Address::fromAddrInfo(entry4));
  ASSERT_TRUE(IPv4Address::fromAddrInfo(entry4));
  EXPECT_EQ(IPv4Address::fromAddrInfo(entry4)->text(), "192.0.2.7");
  auto linkLocal = IPv6Address::fromAddrInfo(entry6);
  ASSERT_TRUE(linkLocal);
  EXPECT_EQ(linkLocal->text(), "fe80::7");
  EXPECT_FALSE(linkLocal->interfaceName());
  // The copy keeps the family and length of a valid entry, so only the null address pointer can
  // cause the refusal.
  addrinfo noAddress = entry4;
  noAddress.ai_addr = nullptr;
  EXPECT_FALSE(IPv4Address::fromAddrInfo(noAddress));
}

TEST(IPAddressTest, CodedAsOneStringAndRejectedTextsAreDataCorrupted) {
  auto v4 = *IPv4Address::fromText("192.0.2.1");
  nlohmann::json coded = v4.encode();
  ASSERT_TRUE(coded.is_string());
  EXPECT_EQ(IPv4Address::decode(coded), v4);
  auto v6 = *IPv6Address::fromText("fe80::1%eth0");
  EXPECT_EQ(IPv6Address::decode(v6.encode()), v6);

  // The decode function is passed in, so one helper serves both families. Reaching ADD_FAILURE
  // means nothing was thrown.
  auto expectCorrupted = [](auto decode, const nlohmann::json& value, const char* description) {
    try {
      decode(value);
      ADD_FAILURE() << value.dump() << " decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
      EXPECT_EQ(error.description(), description);
    }
  };
  expectCorrupted(IPv4Address::decode, "300.1.2.3", "Invalid IPv4 representation");
  expectCorrupted(IPv4Address::decode, "::1", "Invalid IPv4 representation");
  expectCorrupted(IPv6Address::decode, "192.0.2.1", "Invalid IPv6 representation");
  // A value that is not a string is a type mismatch, kept apart from a string that is no address.
  try {
    IPv4Address::decode(42);
    ADD_FAILURE() << "a number decoded";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
  }
}

TEST(IPAddressTest, FamiliesAndBytes) {
  auto v4 = *ipAddressFromText("192.0.2.1");
  auto v6 = *ipAddressFromText("2001:db8::1");
  EXPECT_TRUE(isIPv4(v4));
  EXPECT_FALSE(isIPv6(v4));
  EXPECT_TRUE(isIPv6(v6));
  EXPECT_FALSE(isIPv4(v6));
  // begin and end come from two separate calls, so rawValue must refer to the bytes held in v4;
  // two temporary copies would give iterators of different ranges.
  std::vector<std::uint8_t> bytes(rawValue(v4).begin(), rawValue(v4).end());
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{192, 0, 2, 1}));
  EXPECT_EQ(rawValue(v6).size(), 16u);
  // Five bytes fit neither family, and the four IPv4 bytes are refused by the IPv6 type.
  std::uint8_t five[5] = {};
  EXPECT_FALSE(ipAddressFromBytes(five));
  EXPECT_FALSE(IPv6Address::fromBytes(bytes));
}

}  // namespace
}  // namespace zyvra::network_kit
