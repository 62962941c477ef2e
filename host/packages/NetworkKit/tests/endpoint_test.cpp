/*
 * Tests the text form of an endpoint, a host and a port, in both directions. One table lists
 * accepted and rejected texts; the other cases check reading back, equality with hashing, and the
 * errors thrown for bad encoded values.
 */
#include "NetworkKit/endpoint.hpp"

#include <gtest/gtest.h>

#include "NetworkKit/decoding_error.hpp"

namespace zyvra::network_kit {
namespace {

enum class HostKind { name, ipv4, ipv6 };

// The enumerators must follow the order of the alternatives in host(), since its index is cast
// straight to HostKind.
HostKind kindOf(const Endpoint& endpoint) { return static_cast<HostKind>(endpoint.host().index()); }

TEST(EndpointTest, ParsesTheTextForm) {
  // Rejected rows give just the text and false, and the defaults fill the rest. Among the accepted
  // ones, :53 and []:53 both mean an empty name, and 080 prints as 80. The literal with \xbc is
  // split because the c after it would be read as another hex digit.
  struct Case {
    const char* text;
    bool accepted;
    HostKind kind = HostKind::name;
    Endpoint::Port port = 0;
    const char* printed = nullptr;
  } cases[] = {
      {"", false},
      {"example.com", false},
      {"[::1", false},
      {"[::1]", false},
      {"[::1]x53", false},
      {"[::1]:", false},
      {"fe80::1:443", false},
      {"example.com:", false},
      {"example.com:http", false},
      {"example.com:65536", false},
      {"example.com:-1", false},
      {"exa mple.com:80", false},
      {"exa%20mple.com:80", false},
      {"a/b:80", false},
      {"user@host:80", false},
      {"b\xc3\xbc"
       "cher.de:80",
       false},
      {"[::1]:53", true, HostKind::ipv6, 53, "[::1]:53"},
      {"[2001:DB8::1]:443", true, HostKind::ipv6, 443, "[2001:db8::1]:443"},
      {"192.0.2.1:0", true, HostKind::ipv4, 0, "192.0.2.1:0"},
      {"example.com:65535", true, HostKind::name, 65535, "example.com:65535"},
      {"xn--bcher-kva.de:080", true, HostKind::name, 80, "xn--bcher-kva.de:80"},
      {":53", true, HostKind::name, 53, ":53"},
      {"[]:53", true, HostKind::name, 53, ":53"},
      {"[name]:7", true, HostKind::name, 7, "name:7"},
  };
  for (const auto& c : cases) {
    auto endpoint = Endpoint::fromText(c.text);
    ASSERT_EQ(bool(endpoint), c.accepted) << c.text;
    // A rejected text has no endpoint to look into, so its row is done once the assertion above
    // has passed.
    if (!endpoint) continue;
    EXPECT_EQ(kindOf(*endpoint), c.kind) << c.text;
    EXPECT_EQ(endpoint->port(), c.port) << c.text;
    EXPECT_EQ(endpoint->stringRepresentation(), c.printed) << c.text;
    EXPECT_EQ(endpoint->hasHostAsIPAddress(), c.kind != HostKind::name) << c.text;
    EXPECT_EQ(endpoint->hostname().has_value(), c.kind == HostKind::name) << c.text;
  }
}

TEST(EndpointTest, AddressEndpointsAndPlainNamesReadBackFromTheirText) {
  for (const char* text : {"[fe80::1]:8080", "10.1.2.3:1", "dns.example:853"}) {
    auto endpoint = *Endpoint::fromText(text);
    EXPECT_EQ(Endpoint::fromText(endpoint.stringRepresentation()), endpoint) << text;
    EXPECT_EQ(Endpoint::decode(endpoint.encode()), endpoint) << text;
  }
  EXPECT_EQ(Endpoint::fromText("dns.example:853")->hostname(), "dns.example");
}

TEST(EndpointTest, EqualHostsAndPortsAreEqualAndHashAlike) {
  auto a = *Endpoint::fromText("[2001:db8::1]:53");
  auto b = Endpoint(*IPv6Address::fromText("2001:db8::1"), 53);
  auto c = *Endpoint::fromText("[2001:db8::1]:54");
  EXPECT_EQ(a, b);
  // Equal endpoints have to hash alike, or a hash table could miss a stored one.
  EXPECT_EQ(std::hash<Endpoint>{}(a), std::hash<Endpoint>{}(b));
  EXPECT_NE(a, c);
  // A name that reads like an address is still a name.
  EXPECT_NE(Endpoint(std::string("192.0.2.1"), 53), *Endpoint::fromText("192.0.2.1:53"));
}

TEST(EndpointTest, DecodingRejectsOtherTextsAndNonStrings) {
  try {
    Endpoint::decode("[::1]x53");
    // Reached only if decode did not throw, which would otherwise pass unnoticed.
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error.description(), "Invalid Endpoint representation");
  }
  try {
    // A number is a wrong type, while a string that does not parse, as above, is corrupt data.
    Endpoint::decode(53);
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
  }
}

}  // namespace
}  // namespace zyvra::network_kit
