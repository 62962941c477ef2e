/*
 * Checks address ranges by feeding text to fromText and comparing what comes back: the prefix, the
 * printed form, the mask, the network address, membership, equality and the coded string. The
 * parsing table fixes which texts are accepted; the tests after it dereference the parsed result
 * directly, so they use only texts that must parse.
 */
#include "NetworkKit/ip_address_range.hpp"

#include <gtest/gtest.h>

#include "NetworkKit/decoding_error.hpp"

namespace zyvra::network_kit {
namespace {

// The number after the slash may be 0 to 255 and is then cut to the address width: /33 and /255
// become 32 for IPv4 and /200 becomes 128 for IPv6, while /256 and /-1 are refused. A missing
// prefix means the full width.
TEST(IPAddressRangeTest, ParsesAddressAndPrefix) {
  struct Case {
    const char* text;
    bool accepted;
    int prefix = 0;
    const char* printed = nullptr;
  } cases[] = {
      {"10.0.0.1", true, 32, "10.0.0.1/32"},
      {"::1", true, 128, "::1/128"},
      {"10.0.0.0/", false},
      {"10.0.0.0/abc", false},
      {"10.0.0.0/256", false},
      {"10.0.0.0/8x", false},
      {"10.0.0.0/ 8", false},
      {"10.0.0.0/-1", false},
      {"10.0.0.0/+", false},
      {"10.0.0.0/8/16", false},
      {"example.com/8", false},
      {"/8", false},
      {"10.0.0.0/+8", true, 8, "10.0.0.0/8"},
      {"10.0.0.0/008", true, 8, "10.0.0.0/8"},
      {"10.0.0.0/-0", true, 0, "10.0.0.0/0"},
      {"10.0.0.0/33", true, 32, "10.0.0.0/32"},
      {"10.0.0.0/255", true, 32, "10.0.0.0/32"},
      {"::/200", true, 128, "::/128"},
      {"2001:db8::/32", true, 32, "2001:db8::/32"},
      {"fe80::1%eth0/64", true, 64, "fe80::1%eth0/64"},
  };
  for (const auto& c : cases) {
    auto range = IPAddressRange::fromText(c.text);
    ASSERT_EQ(bool(range), c.accepted) << c.text;
    // Rejected rows leave printed null, so they must not reach the string comparison below.
    if (!range) continue;
    EXPECT_EQ(range->networkPrefixLength(), c.prefix) << c.text;
    EXPECT_EQ(range->stringRepresentation(), c.printed) << c.text;
  }
}

TEST(IPAddressRangeTest, MasksAndNetworkAddresses) {
  struct Case {
    const char* range;
    const char* mask;
    const char* network;
  } cases[] = {
      {"192.168.1.77/24", "255.255.255.0", "192.168.1.0"},
      {"192.168.1.77/32", "255.255.255.255", "192.168.1.77"},
      {"192.168.1.77/0", "0.0.0.0", "0.0.0.0"},
      {"172.31.255.1/12", "255.240.0.0", "172.16.0.0"},
      {"2001:db8:1:2:3:4:5:6/64", "ffff:ffff:ffff:ffff::", "2001:db8:1:2::"},
      {"2001:db8::1/20", "ffff:f000::", "2001::"},
      {"2001:db8:1:2:ffff::1/70", "ffff:ffff:ffff:ffff:fc00::", "2001:db8:1:2:fc00::"},
      {"2001:db8::1/0", "::", "::"},
      {"2001:db8::1/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto range = *IPAddressRange::fromText(c.range);
    EXPECT_EQ(addressText(range.subnetMask()), c.mask) << c.range;
    EXPECT_EQ(addressText(range.maskedAddress()), c.network) << c.range;
  }
}

TEST(IPAddressRangeTest, ContainmentWithinTheFamily) {
  auto range = *IPAddressRange::fromText("192.168.1.77/24");
  EXPECT_TRUE(range.contains("192.168.1.5"));
  EXPECT_TRUE(range.contains("192.168.1.255"));
  EXPECT_FALSE(range.contains("192.168.2.1"));
  // An IPv4-mapped address is an IPv6 address, so it is outside an IPv4 range even though its last
  // four bytes would match.
  EXPECT_FALSE(range.contains("::ffff:192.168.1.5"));
  EXPECT_FALSE(range.contains("not an address"));
  EXPECT_FALSE(range.contains("192.168.1.5/24"));

  // A zero prefix matches every address tried of its own family and still none of the other.
  auto all4 = *IPAddressRange::fromText("0.0.0.0/0");
  auto all6 = *IPAddressRange::fromText("::/0");
  for (const char* text : {"1.2.3.4", "255.255.255.255", "0.0.0.0"}) {
    EXPECT_TRUE(all4.contains(text)) << text;
    EXPECT_FALSE(all6.contains(text)) << text;
  }
  for (const char* text : {"::1", "ffff::1"}) {
    EXPECT_TRUE(all6.contains(text)) << text;
    EXPECT_FALSE(all4.contains(text)) << text;
  }
  // With /33 the top bit of the third group decides: 7fff has it clear like the range, 8000 has it
  // set.
  auto net6 = *IPAddressRange::fromText("2001:db8::/33");
  EXPECT_TRUE(net6.contains("2001:db8:7fff::1"));
  EXPECT_FALSE(net6.contains("2001:db8:8000::1"));
}

TEST(IPAddressRangeTest, EqualityKeepsTheWrittenAddress) {
  auto written = *IPAddressRange::fromText("192.168.1.77/24");
  auto network = *IPAddressRange::fromText("192.168.1.0/24");
  EXPECT_NE(written, network);
  EXPECT_EQ(written, *IPAddressRange::fromText("192.168.1.77/24"));
  EXPECT_NE(written, *IPAddressRange::fromText("192.168.1.77/25"));
  auto scoped = *IPAddressRange::fromText("fe80::1%eth0/64");
  auto plain = *IPAddressRange::fromText("fe80::1/64");
  // The interface name takes no part in equality, so the hashes must agree too or hashed
  // containers would hold both.
  EXPECT_EQ(scoped, plain);
  EXPECT_EQ(std::hash<IPAddressRange>{}(scoped), std::hash<IPAddressRange>{}(plain));
  EXPECT_NE(*IPAddressRange::fromText("0.0.0.0/0"), *IPAddressRange::fromText("::/0"));
}

TEST(IPAddressRangeTest, CodedAsItsText) {
  auto range = *IPAddressRange::fromText("10.0.0.1");
  EXPECT_EQ(range.encode(), "10.0.0.1/32");
  EXPECT_EQ(IPAddressRange::decode(range.encode()), range);
  try {
    IPAddressRange::decode("10.0.0.0/8x");
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error.description(), "Invalid IPAddressRange representation");
  }
}

}  // namespace
}  // namespace zyvra::network_kit
