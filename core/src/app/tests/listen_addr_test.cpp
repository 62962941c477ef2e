/*
 * Checks how a listen address is derived from the bind address, port and LAN switch, and how
 * server address texts are parsed. Both test tables turn their results into short strings through
 * show, so one comparison covers the kind of address, the host and the port.
 */
#include "app/listen_addr.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvonic::app {
namespace {

// "socket 1.2.3.4:80", "domain host:80" or "error".
std::string show(const Result<ServerAddr>& addr) {
  // The error is handled first because the lines below dereference the result.
  if (!addr) return "error " + addr.error().text();
  if (const auto* socket = std::get_if<SocketAddr>(&*addr)) return "socket " + to_string(*socket);
  const auto& domain = std::get<DomainAddr>(*addr);
  return "domain " + domain.host + ":" + std::to_string(domain.port);
}

TEST(ListenAddrTest, DerivesTheListenAddress) {
  struct Case {
    std::optional<std::string> bind_address;
    bool allow_lan;
    std::string expect;
  };
  // With allow_lan off, or with no bind address, the result is loopback; "*" opens all IPv4
  // interfaces only when allow_lan is on. A port in the text wins over the 7890 passed in:
  // "host:+81" gives 81, while "localhost" gets 7890. IPv6 needs its brackets.
  const Case cases[] = {
      {"0.0.0.0", false, "socket 127.0.0.1:7890"},
      {std::nullopt, true, "socket 127.0.0.1:7890"},
      {std::nullopt, false, "socket 127.0.0.1:7890"},
      {"*", true, "socket 0.0.0.0:7890"},
      {"*", false, "socket 127.0.0.1:7890"},
      {"192.168.1.5", true, "socket 192.168.1.5:7890"},
      {"[::]", true, "socket [::]:7890"},
      {"::", true, "error invalid ServerAddr"},
      {"localhost", true, "domain localhost:7890"},
      {"10.0.0.1:99", true, "domain 10.0.0.1:99"},
      {"", true, "error invalid ServerAddr"},
      {"host:", true, "error invalid ServerAddr"},
      {"host:-1", true, "error invalid ServerAddr"},
      {"host:+", true, "error invalid ServerAddr"},
      {"host:+81", true, "domain host:81"},
      {"host:65536", true, "error invalid ServerAddr"},
      {" 10.0.0.1", true, "domain  10.0.0.1:7890"},
  };
  for (const auto& c : cases) {
    auto addr = make_listen_addr(c.bind_address, 7890, c.allow_lan);
    EXPECT_EQ(show(addr), c.expect) << c.bind_address.value_or("(none)");
    if (!addr) {
      EXPECT_EQ(addr.error().kind(), ErrorKind::Other);
    }
  }
}

TEST(ListenAddrTest, EachListenerUsesItsOwnPort) {
  // Uses "*" with LAN allowed so that the result is a SocketAddr; std::get would throw for a
  // domain.
  for (std::uint16_t port : {7890, 7891, 7892}) {
    auto addr = make_listen_addr("*", port, true);
    ASSERT_TRUE(addr);
    EXPECT_EQ(std::get<SocketAddr>(*addr).port(), port);
  }
}

TEST(ListenAddrTest, ParsesServerAddrTexts) {
  struct Case {
    std::string_view text;
    std::string expect;
  };
  // Leading zeros in a port are accepted, so "0080" is 80, but the host and the port must both be
  // present.
  const Case cases[] = {
      {"1.2.3.4:80", "socket 1.2.3.4:80"},
      {"[::1]:53", "socket [::1]:53"},
      {"example.com:443", "domain example.com:443"},
      {"example.com:443:1", "domain example.com:443"},
      {"example.com:0080", "domain example.com:80"},
      {"example.com", "error "},
      {":80", "error "},
      {"example.com:4a", "error "},
      {"", "error "},
  };
  for (const auto& c : cases) {
    auto addr = server_addr_from_str(c.text);
    // The parsed value is wrapped again because show takes a Result. Failures are reduced to
    // "error ", so this table checks that parsing fails, not how the failure is worded.
    std::string got = addr ? show(Result<ServerAddr>(*addr)) : "error ";
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

}  // namespace
}  // namespace tarvonic::app
