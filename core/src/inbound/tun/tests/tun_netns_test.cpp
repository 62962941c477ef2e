// The tun inbound on a real tun device in a network namespace of the test, with 198.18.0.1/16 and
// the nine routes: programs there ask DNS at 6.6.6.6, get fake addresses and reach servers in a
// second namespace (over a veth pair) through DIRECT; large transfers both ways and UDP to an echo.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "hub/interface_configurator.hpp"
#include "outbound/direct/direct_connector.hpp"
#include "tun_inbound_support.hpp"
#include "tun_netns_support.hpp"

namespace tarvonic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Digest;
using testing::file_digest;
using testing::kBulkBytes;
using testing::kHttpBytes;
using testing::kServerIp;
using testing::Netns;
using testing::pattern_digest;
using testing::send_pattern;
using testing::Servers;
using testing::set_timeouts;

// Makes the tun device, its address and the nine routes inside `app`; the descriptor, or -1.
int make_tun_in(const Netns& app, std::string& error) {
  int tun_fd = -1;
  testing::thread_in(app, [&] {
    auto dev = inbound::tun::TunDevice::create("utun0");
    if (!dev) {
      error = dev.error().chain_text();
      return;
    }
    hub::IpCommandConfigurator ip;
    if (auto r = hub::configure_tun_interface(ip, dev->name(), true); !r) {
      error = r.error().chain_text();
      return;
    }
    tun_fd = dev->release();
  }).join();
  return tun_fd;
}

TEST(TunNetnsTest, ApplicationsReachAnotherNamespaceThroughTheTun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and a tun device";
  Netns app(testing::netns_name("a")), srv(testing::netns_name("s"));
  ASSERT_TRUE(testing::join_app_and_servers(app, srv));

  // The device, its address and the nine routes, made inside the application's namespace.
  std::string error;
  int tun_fd = make_tun_in(app, error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_GE(tun_fd, 0);

  Servers servers(srv);
  testing::NetnsRuntime rt(app, 4);
  testing::TestCore core(true);
  for (const char* host : {"web.test", "bulk.test", "echo.test"}) {
    core.resolver->answer(host, {kServerIp});
  }
  auto dispatcher =
      testing::make_dispatcher(core, {{"MATCH", "", "DIRECT", {}}},
                               {{"DIRECT", std::make_shared<outbound::direct::DirectConnector>()}});
  auto dns =
      app::dns::DnsCore::create(tarvonic::dns::ResolverHolder(core.resolver),
                                std::make_shared<app::dns::HostsTable>(), core.core->fake_ip_pool);
  testing::RunningTun tun(rt.io(), tun_fd, dispatcher, dns);
  ASSERT_TRUE(tun.running()) << tun.error;
  EXPECT_EQ(tun.name.rfind("utun", 0), 0u);

  // DNS at 6.6.6.6 goes into the tun and comes back with a fake address.
  auto dig = app.exec({"dig", "+short", "+time=3", "+tries=2", "@6.6.6.6", "web.test", "A"}, 20s);
  ASSERT_TRUE(dig);
  EXPECT_EQ(dig->output, core.fake_ip("web.test").to_string() + "\n") << dig->output;

  // curl by name, through the system's resolver: a large download and a large upload.
  testing::TempDir dir;
  std::string down = (dir.path() / "down").string();
  auto get =
      app.exec({"curl", "-sS", "--max-time", "60", "-o", down, "http://web.test:8080/big"}, 70s);
  ASSERT_TRUE(get);
  EXPECT_TRUE(get->success()) << get->output;
  std::size_t size = 0;
  EXPECT_EQ(file_digest(down, &size), pattern_digest(21, kHttpBytes));
  EXPECT_EQ(size, kHttpBytes);
  auto post = app.exec({"curl", "-sS", "--max-time", "60", "--data-binary", "@" + down, "-H",
                        "Content-Type: application/octet-stream", "http://web.test:8080/upload"},
                       70s);
  ASSERT_TRUE(post);
  EXPECT_TRUE(post->success()) << post->output;
  EXPECT_EQ(post->output, std::to_string(pattern_digest(21, kHttpBytes)));

  // Both directions at once on one connection, each checked end to end.
  std::uint64_t client_received = 0;
  std::size_t client_bytes = 0;
  testing::thread_in(app, [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_timeouts(s, 60);
    auto a = testing::fake_sockaddr(core, "bulk.test", 9000);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return;
    }
    std::thread sender([s] {
      send_pattern(s, 41, kBulkBytes);
      ::shutdown(s, SHUT_WR);
    });
    Digest d;
    std::vector<std::uint8_t> buf(65536);
    for (ssize_t n; (n = ::recv(s, buf.data(), buf.size(), 0)) > 0;) {
      d.add(std::span(buf).first(static_cast<std::size_t>(n)));
      client_bytes += static_cast<std::size_t>(n);
    }
    client_received = d.h;
    sender.join();
    ::close(s);
  }).join();
  EXPECT_EQ(client_bytes, kBulkBytes);
  EXPECT_EQ(client_received, pattern_digest(31, kBulkBytes));
  for (int i = 0; i < 100 && servers.bulk_received == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(servers.bulk_received, pattern_digest(41, kBulkBytes));

  // UDP to the echo by its fake address; every reply comes back from that address.
  int echoed = 0;
  testing::thread_in(app, [&] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    set_timeouts(s, 3);
    auto a = testing::fake_sockaddr(core, "echo.test", 7007);
    for (int i = 0; i < 20; ++i) {
      std::string msg =
          "datagram " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 50), 'u');
      ::sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      char buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n == static_cast<ssize_t>(msg.size()) && std::memcmp(buf, msg.data(), msg.size()) == 0 &&
          from.sin_addr.s_addr == a.sin_addr.s_addr && from.sin_port == a.sin_port) {
        ++echoed;
      }
    }
    ::close(s);
  }).join();
  EXPECT_EQ(echoed, 20);

  // Datagrams larger than the tun's MTU leave the application in fragments; the echo gets each
  // whole. (Its replies come back cut to the association's 2048-byte reply buffer.)
  std::vector<std::string> large;
  for (int i = 0; i < 20; ++i) {
    std::string msg(8000, static_cast<char>('a' + i));
    large.push_back(msg.replace(0, 9, "large " + std::to_string(100 + i)));
  }
  {
    std::lock_guard lock(servers.udp_mutex);
    servers.udp_seen.clear();
  }
  testing::thread_in(app, [&] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    set_timeouts(s, 3);
    auto a = testing::fake_sockaddr(core, "echo.test", 7007);
    for (const auto& msg : large) {
      ::sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      char buf[4096];
      ::recv(s, buf, sizeof buf, 0);  // the reply paces the next one
    }
    ::close(s);
  }).join();
  std::lock_guard lock(servers.udp_mutex);
  EXPECT_TRUE(servers.udp_seen == large)
      << servers.udp_seen.size() << " datagrams reached the echo";
}

// Two namespaces joined by a veth pair: in the application's a tun with its address and the nine
// routes, in the other the servers; and the pieces of a core that sends everything DIRECT.
struct TunRoad {
  explicit TunRoad(const std::string& tag)
      : app(testing::netns_name(tag + "a")), srv(testing::netns_name(tag + "s")) {
    if (!testing::join_app_and_servers(app, srv)) {
      error = "the namespaces were not made";
      return;
    }
    tun_fd = make_tun_in(app, error);
    if (tun_fd < 0) return;
    servers = std::make_unique<Servers>(srv);
    rt = std::make_unique<testing::NetnsRuntime>(app, 4);
    dispatcher = testing::make_dispatcher(
        core, {{"MATCH", "", "DIRECT", {}}},
        {{"DIRECT", std::make_shared<outbound::direct::DirectConnector>()}});
    dns = app::dns::DnsCore::create(tarvonic::dns::ResolverHolder(core.resolver),
                                    std::make_shared<app::dns::HostsTable>(),
                                    core.core->fake_ip_pool);
  }
  bool ok() const { return tun_fd >= 0 && error.empty(); }

  Netns app, srv;
  std::string error;
  int tun_fd = -1;
  std::unique_ptr<Servers> servers;
  std::unique_ptr<testing::NetnsRuntime> rt;
  testing::TestCore core{true};
  std::shared_ptr<dispatcher::Dispatcher> dispatcher;
  std::shared_ptr<app::dns::DnsHandle> dns;
};

// Applications that stop reading for many inactivity limits keep their connections: their
// kernels answer with a zero window, which shows they are alive. Twenty at once, each of which
// then reads everything. The limit is shortened here so that the pause stays short.
TEST(TunNetnsTest, PausedReadersKeepTheirFlowsAndReadEverything) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and a tun device";
  TunRoad road("p");
  ASSERT_TRUE(road.ok()) << road.error;
  auto& app = road.app;
  auto& core = road.core;
  core.resolver->answer("push.test", {kServerIp});
  constexpr auto kLimit = 2s;
  constexpr auto kPause = 9s;
  testing::RunningTun tun(road.rt->io(), road.tun_fd, road.dispatcher, road.dns, {}, kLimit);
  ASSERT_TRUE(tun.running()) << tun.error;

  constexpr int kFlows = 20;
  std::atomic<int> complete{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kFlows; ++i) {
    readers.push_back(testing::thread_in(app, [&] {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      set_timeouts(s, 30);
      auto a = testing::fake_sockaddr(core, "push.test", 9100);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return;
      }
      Digest d;
      std::size_t got = 0;
      std::vector<std::uint8_t> buf(1024);
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n > 0) {
        d.add(std::span(buf).first(static_cast<std::size_t>(n)));
        got += static_cast<std::size_t>(n);
      }
      std::this_thread::sleep_for(kPause);
      buf.resize(65536);
      while ((n = ::recv(s, buf.data(), buf.size(), 0)) > 0) {
        d.add(std::span(buf).first(static_cast<std::size_t>(n)));
        got += static_cast<std::size_t>(n);
      }
      if (got == testing::kPushBytes && d.h == pattern_digest(51, testing::kPushBytes)) {
        ++complete;
      } else {
        ADD_FAILURE() << "read " << got << " of " << testing::kPushBytes << " bytes, last " << n
                      << ": " << std::strerror(errno);
      }
      ::close(s);
    }));
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(complete, kFlows);
}

// A TXT query that waits on a silent upstream holds up neither the packet loop nor a download.
TEST(TunNetnsTest, ADownloadKeepsMovingWhileAQueryWaitsOnASilentUpstream) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and a tun device";
  TunRoad road("d");
  ASSERT_TRUE(road.ok()) << road.error;
  auto& app = road.app;
  road.core.resolver->answer("web.test", {kServerIp});
  auto stalling = std::make_shared<testing::StallingDns>(road.dns, 30s);
  testing::RunningTun tun(road.rt->io(), road.tun_fd, road.dispatcher, stalling);
  ASSERT_TRUE(tun.running()) << tun.error;

  // dig gives up soon; the core's query goes on waiting.
  std::thread query([&] {
    app.exec({"dig", "+time=2", "+tries=1", "@6.6.6.6", "slow.test", "TXT"}, 10s);
  });
  for (int i = 0; i < 300 && stalling->stalled == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stalling->stalled, 1);

  testing::TempDir dir;
  std::string down = (dir.path() / "down").string();
  auto get =
      app.exec({"curl", "-sS", "--max-time", "30", "-o", down, "http://web.test:8080/big"}, 35s);
  ASSERT_TRUE(get);
  EXPECT_TRUE(get->success()) << get->output;
  std::size_t size = 0;
  EXPECT_EQ(file_digest(down, &size), pattern_digest(21, kHttpBytes));
  EXPECT_EQ(stalling->waiting, 1) << "the download finished while the query still waited";
  query.join();
}

}  // namespace
}  // namespace tarvonic
