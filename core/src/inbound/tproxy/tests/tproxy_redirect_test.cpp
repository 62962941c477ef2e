// The transparent-redirect inbound in network namespaces of the test: an nftables redirect hands
// it TCP connections whose original destination comes from SO_ORIGINAL_DST, a tproxy rule hands it
// UDP datagrams that are answered from the address the client sent to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "inbound/tproxy/tproxy_server.hpp"
#include "tun_inbound_support.hpp"
#include "tun_netns_support.hpp"

namespace tarvonic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using inbound::tproxy::TproxyServer;
using testing::Netns;

constexpr std::uint16_t kPort = 7890;

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Connects, sends `text` and reads until the peer ends; the bytes that came back.
std::optional<std::string> exchange(const char* ip, std::uint16_t port, const std::string& text) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = v4(ip, port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return std::nullopt;
  }
  ::send(s, text.data(), text.size(), MSG_NOSIGNAL);
  ::shutdown(s, SHUT_WR);
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  ::close(s);
  return got;
}

TEST(TproxyRedirectTest, RedirectedTrafficKeepsItsOriginalDestination) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and nftables";
  Netns client(testing::netns_name("c")), proxy(testing::netns_name("p"));
  ASSERT_TRUE(client.ok() && proxy.ok());
  ASSERT_TRUE(client.exec_ok(
      {"ip", "link", "add", "vc", "type", "veth", "peer", "name", "vp", "netns", proxy.name()}));
  ASSERT_TRUE(client.exec_ok({"ip", "addr", "add", "10.88.0.2/24", "dev", "vc"}));
  ASSERT_TRUE(client.exec_ok({"ip", "link", "set", "vc", "up"}));
  ASSERT_TRUE(client.exec_ok({"ip", "route", "add", "10.77.0.0/16", "via", "10.88.0.1"}));
  ASSERT_TRUE(proxy.exec_ok({"ip", "addr", "add", "10.88.0.1/24", "dev", "vp"}));
  ASSERT_TRUE(proxy.exec_ok({"ip", "link", "set", "vp", "up"}));
  // TCP to port 80 anywhere is redirected to the inbound; UDP to port 5300 is handed to its
  // transparent socket, with the route that delivers marked packets locally.
  testing::TempDir dir;
  auto rules = dir.path() / "rules.nft";
  std::ofstream(rules) << "table ip tarvonic_test {\n"
                          "  chain nat {\n"
                          "    type nat hook prerouting priority dstnat;\n"
                          "    iifname \"vp\" tcp dport 80 redirect to :"
                       << kPort
                       << "\n  }\n"
                          "  chain mangle {\n"
                          "    type filter hook prerouting priority mangle;\n"
                          "    iifname \"vp\" udp dport 5300 tproxy to :"
                       << kPort << " meta mark set 1\n  }\n}\n";
  ASSERT_TRUE(proxy.exec_ok({"nft", "-f", rules.string()}));
  ASSERT_TRUE(proxy.exec_ok({"ip", "rule", "add", "fwmark", "1", "lookup", "100"}));
  ASSERT_TRUE(
      proxy.exec_ok({"ip", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"}));

  testing::NetnsRuntime rt(proxy, 2);
  testing::TestCore core(false);
  auto echo = std::make_shared<testing::EchoConnector>();
  auto dispatcher = testing::make_dispatcher(core, {{"MATCH", "", "ECHO", {}}}, {{"ECHO", echo}});
  auto server = std::make_shared<TproxyServer>();
  server->dispatcher = dispatcher;
  asio::cancellation_signal cancel;
  auto task = asio::co_spawn(
      rt.io(),
      TproxyServer::run(server,
                        app::ServerAddr(SocketAddr(asio::ip::make_address("0.0.0.0"), kPort))),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(200ms);
  ASSERT_NE(task.wait_for(0s), std::future_status::ready) << task.get().error().text();

  // A connection to a foreign address arrives with that address as its destination.
  std::optional<std::string> echoed;
  testing::thread_in(client, [&] {
    echoed = exchange("10.77.1.2", 80, "through the redirect");
  }).join();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "through the redirect");
  auto sessions = echo->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].inbound, "TProxy");
  EXPECT_EQ(sessions[0].destination, Address(testing::ep("10.77.1.2", 80)));
  EXPECT_EQ(sessions[0].source.address(), asio::ip::make_address("10.88.0.2"));

  // Straight to the inbound's own port: not redirected, so never dispatched back to ourselves.
  std::optional<std::string> direct;
  testing::thread_in(client, [&] { direct = exchange("10.88.0.1", kPort, "loop?"); }).join();
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, "");
  EXPECT_EQ(echo->sessions().size(), 1u);

  // A datagram to a foreign address reaches its association with that address as its target, and
  // the reply comes back from it.
  std::string reply;
  sockaddr_in reply_from{};
  std::thread udp_client = testing::thread_in(client, [&] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto to = v4("10.77.9.9", 5300);
    ::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[256];
    socklen_t len = sizeof reply_from;
    ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&reply_from), &len);
    if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
    ::close(s);
  });
  std::shared_ptr<testing::DatagramEnd> end;
  for (int i = 0; i < 300 && (!end || end->sends().empty()); ++i) {
    end = echo->datagrams.end(0);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(end);
  ASSERT_EQ(end->sends().size(), 1u);
  EXPECT_EQ(end->sends()[0].first, Address(testing::ep("10.77.9.9", 5300)));
  EXPECT_EQ(end->sends()[0].second, "ping");
  end->reply("pong", Address(testing::ep("10.77.9.9", 5300)));
  udp_client.join();
  EXPECT_EQ(reply, "pong");
  char from_ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reply_from.sin_addr, from_ip, sizeof from_ip);
  EXPECT_STREQ(from_ip, "10.77.9.9");
  EXPECT_EQ(ntohs(reply_from.sin_port), 5300);

  asio::post(rt.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
  rt.stop();
}

TEST(TproxyRedirectTest, ReplyFromANameIsRefused) {
  inbound::tproxy::TproxyUdpWriter writer(60s);
  auto r = testing::run_bounded(writer.send_to(testing::as_bytes("x"), Address("example.test", 53),
                                               testing::ep("10.0.0.1", 9)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().text(), "tproxy destination must not be an domain name address");
  EXPECT_EQ(writer.sockets(), 0u);
  EXPECT_EQ(inbound::tproxy::to_v6_form(testing::ep("192.0.2.7", 53)),
            testing::ep("::ffff:192.0.2.7", 53));
}

}  // namespace
}  // namespace tarvonic
