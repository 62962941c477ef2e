/*
 * Drives UDP dispatch from a session to an open socket, with test connectors registered under
 * outbound names. Each test runs the dispatch coroutine on its own io_context and passes the
 * session by reference, so it can check what dispatch wrote back into it. The connectors' call
 * records show which outbound was asked.
 */
#include <gtest/gtest.h>

#include "dispatcher/dispatcher.hpp"
#include "dispatcher_test_support.hpp"

namespace tarvonic::dispatcher {
namespace {

namespace asio = boost::asio;
using testing::DatagramConnector;
using testing::run_bounded_on;
using testing::TestCore;

// The socket it opens belongs to `io`.
Result<outbound::OutboundDatagramPtr> dispatch(asio::io_context& io, Dispatcher& d, Session& s) {
  // The coroutine reaches its captures through this temporary closure, which lives until the full
  // expression ends, so it must finish inside the call.
  return run_bounded_on(io, [&]() -> asio::awaitable<Result<outbound::OutboundDatagramPtr>> {
    co_return co_await d.dispatch_udp(s);
  }());
}

// The datagram road maps the fake address back, routes, and opens the routed outbound's socket;
// without session data for that outbound the session carries none.
TEST(DispatcherUdpTest, RoutesAndOpensTheOutboundSocket) {
  asio::io_context io;  // first in, last out: the connectors keep the sockets' ends
  TestCore tc(true);
  const auto fake = tc.fake_ip("dns.example");
  auto relay = std::make_shared<DatagramConnector>();
  auto other = std::make_shared<DatagramConnector>();
  auto d = testing::make_dispatcher(
      tc, {{"DOMAIN", "dns.example", "RELAY", {}}, {"MATCH", "", "DIRECT", {}}},
      {{"RELAY", relay}, {"DIRECT", other}});
  // Only the name behind the fake address can match the DOMAIN rule; port 53 has to survive the
  // mapping back.
  Session s =
      Session::new_udp(testing::sock("10.0.0.2", 5000), Address(SocketAddr(fake, 53)), "TUN");
  auto socket = dispatch(io, *d, s);
  ASSERT_TRUE(socket) << socket.error().text();
  EXPECT_NE(*socket, nullptr);
  EXPECT_EQ(s.outbound, "RELAY");
  EXPECT_EQ(s.destination, Address("dns.example", 53));
  EXPECT_EQ(s.session_data, nullptr);
  ASSERT_EQ(relay->calls(), 1);
  EXPECT_EQ(relay->sessions()[0].destination, Address("dns.example", 53));
  EXPECT_EQ(relay->sessions()[0].network, Network::Udp);
  EXPECT_EQ(other->calls(), 0);
}

TEST(DispatcherUdpTest, FailuresBeforeTheSocket) {
  asio::io_context io;
  TestCore tc(true);
  auto relay = std::make_shared<DatagramConnector>();
  relay->fail_next = 1;
  auto d = testing::make_dispatcher(
      tc, {{"DOMAIN", "gone.example", "GONE", {}}, {"MATCH", "", "RELAY", {}}}, {{"RELAY", relay}});
  const auto gone = tc.fake_ip("gone.example");

  struct Case {
    const char* name;
    Address destination;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the outbound's own error", Address(testing::sock("1.1.1.1", 53)), "relay refused"},
      {"no outbound of that name", Address(SocketAddr(gone, 53)), "missing outbound proxy: GONE"},
      {"fake address without a pair", Address(testing::sock("198.18.3.3", 53)),
       "fake DNS record 198.18.3.3 missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Session::new_udp(testing::sock("10.0.0.2", 5000), c.destination, "TUN");
    auto socket = dispatch(io, *d, s);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().text(), c.error);
  }
  // The refused call counts too; the other two cases end before any connector is asked.
  EXPECT_EQ(relay->calls(), 1);
}

}  // namespace
}  // namespace tarvonic::dispatcher
