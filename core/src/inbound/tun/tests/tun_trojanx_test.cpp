// The tun road through the trojanx outbound: a connection that enters a real tun device in a
// network namespace of the test goes to the trojanx test relay (TLS, on the namespace's loopback),
// which connects to the server the fake address names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "hub/interface_configurator.hpp"
#include "outbound/trojanx/trojanx_connector.hpp"
#include "trojan_peers.hpp"
#include "tun_inbound_support.hpp"
#include "tun_netns_support.hpp"

namespace tarvonic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Digest;
using testing::Netns;

// One HTTP download is driven over the full chain: client socket, tun device, dispatcher, trojanx
// connector, relay process, web server, with client, relay and server placed in the namespace
// `app`. Setup follows what each step needs: the connector wants the relay's port, the client's
// address wants the web port, and the running tun wants an open descriptor. The outcome is judged
// at both ends, by the size and digest of the body the client got and by what the relay recorded
// and logged.
constexpr std::string_view kPassword = "tun-road-token";
constexpr std::size_t kBody = 4u << 20;

TEST(TunTrojanxTest, TunFlowThroughTheTrojanxRelay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a tun device";
  Netns app(testing::netns_name("x"));
  ASSERT_TRUE(app.ok());
  testing::TempDir dir;
  auto path = [&](const char* name) { return (dir.path() / name).string(); };
  ASSERT_TRUE(testing::tx::make_test_certificate(path("cert.pem"), path("key.pem")));
  // The relay only ever connects to loopback targets; here the namespace's own.
  testing::tx::PeerProcess relay(
      app.exec_argv({"python3",
                     std::string(TARVONIC_SOURCE_DIR) + "/core/tests/peers/trojanx/relay.py",
                     "--cert", path("cert.pem"), "--key", path("key.pem"), "--password",
                     std::string(kPassword), "--ready", path("ready"), "--log", path("relay.log"),
                     "--record", path("record")}),
      path("relay.out"));
  // No port is passed to the relay, so its ready file is the place to learn it, as JSON under
  // "tcp". If the file does not appear within 10 s, the relay's own output goes into the failure
  // message.
  auto ready = testing::tx::wait_for_file(path("ready"), 10s);
  ASSERT_TRUE(ready) << testing::read_file(path("relay.out"));
  auto relay_port = nlohmann::json::parse(*ready)["tcp"].get<std::uint16_t>();

  // An HTTP server on the namespace's loopback: every request gets the same large body.
  std::atomic<bool> stop{false};
  std::atomic<std::uint16_t> web_port{0};
  // A socket belongs to the network namespace of the thread that creates it, so the server has to
  // open its socket on a thread inside `app` to be on the same loopback as the relay.
  std::thread web = testing::thread_in(app, [&] {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 8);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    // The bind left the port at 0, so the kernel chose one and getsockname reads it back. It is
    // stored after listen, so a nonzero value also tells the waiting test thread that connections
    // are accepted.
    web_port = ntohs(a.sin_port);
    while (!stop) {
      int c = testing::accept_until(l, stop);
      if (c < 0) continue;
      testing::set_timeouts(c, 30);
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head += ch;
      std::string h = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
      testing::send_all(c, reinterpret_cast<const std::uint8_t*>(h.data()), h.size());
      testing::send_pattern(c, 51, kBody);
      ::close(c);
    }
    ::close(l);
  });
  // Polls for at most 100 x 10 ms, about one second.
  for (int i = 0; i < 100 && web_port == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(web_port, 0);

  int tun_fd = -1;
  testing::thread_in(app, [&] {
    auto dev = inbound::tun::TunDevice::create("utun0");
    hub::IpCommandConfigurator ip;
    // The descriptor is released after the interface is configured; on failure `dev` closes it and
    // tun_fd stays -1. The name comes from the device because "utun0" asks for any free unit.
    if (dev && hub::configure_tun_interface(ip, dev->name(), true)) tun_fd = dev->release();
  }).join();
  ASSERT_GE(tun_fd, 0);

  testing::NetnsRuntime rt(app, 2);
  testing::TestCore core(true);
  auto trojanx = std::make_shared<outbound::trojanx::TrojanxConnector>(
      testing::tx::relay_tls(relay_port, path("cert.pem")),
      outbound::trojanx::TrojanxSettings{
          .password = std::string(kPassword),
          .client_version = "1.4.0",
          .router_name = "smart_1",
          .source_name = std::nullopt,
          .udp_port = std::nullopt,
          .remote = std::make_shared<outbound::RemoteServerAddr>(
              Address(testing::tx::loopback(relay_port)), std::nullopt),
          .outbound = std::nullopt,
      });
  auto dispatcher =
      testing::make_dispatcher(core, {{"MATCH", "", "relay", {}}}, {{"relay", trojanx}});
  auto dns =
      app::dns::DnsCore::create(tarvonic::dns::ResolverHolder(core.resolver),
                                std::make_shared<app::dns::HostsTable>(), core.core->fake_ip_pool);
  testing::RunningTun tun(rt.io(), tun_fd, dispatcher, dns);
  ASSERT_TRUE(tun.running()) << tun.error;

  // The fake address of "localhost" leads, by name, to the relay and from there to the server.
  std::size_t body_bytes = 0;
  std::uint64_t body_digest = 0;
  std::string status;
  // The client too must run inside `app`, or its connect would not meet the tun device. The
  // results need no lock, as they are read after the join.
  testing::thread_in(app, [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    testing::set_timeouts(s, 30);
    auto a = testing::fake_sockaddr(core, "localhost", web_port);
    // A failed connect leaves the status empty and the counts at zero, so the expectations below
    // report it.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    testing::send_all(s, reinterpret_cast<const std::uint8_t*>(req.data()), req.size());
    // The head is read byte by byte so that no byte of the body is swallowed and the digest starts
    // exactly at the first one.
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(s, &ch, 1, 0) == 1) head += ch;
    status = head.substr(0, head.find("\r\n"));
    Digest d;
    std::vector<std::uint8_t> buf(65536);
    for (ssize_t n; (n = ::recv(s, buf.data(), buf.size(), 0)) > 0;) {
      d.add(std::span(buf).first(static_cast<std::size_t>(n)));
      body_bytes += static_cast<std::size_t>(n);
    }
    body_digest = d.h;
    ::close(s);
  }).join();
  EXPECT_EQ(status, "HTTP/1.0 200 OK");
  EXPECT_EQ(body_bytes, kBody);
  // The seed 51 and the length must equal those the server sent with. The digest catches altered
  // or reordered bytes, which the count alone would miss.
  EXPECT_EQ(body_digest, testing::pattern_digest(51, kBody));
  auto record = testing::read_file(path("record"));
  // With port 40000 the record must contain "localhost:40000": the relay was asked for the name,
  // not for the fake address.
  EXPECT_NE(record.find("localhost:" + std::to_string(web_port)), std::string::npos) << record;

  // The server's loop ends on this flag, so it has to be set before the join.
  stop = true;
  web.join();
  relay.stop();
  auto log = testing::read_file(path("relay.log"));
  EXPECT_EQ(log.find("DEVIATION"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarvonic
