// The core's resolver against unbound over UDP, TCP and DNS over TLS, and against our DoH peer
// in front of it, all on loopback.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <thread>

#include "app/dns/dns_core.hpp"
#include "app/inbound/dns/dns_server.hpp"
#include "common/process.hpp"
#include "dravik/dns/resolver.hpp"
#include "upstream_dns_support.hpp"

namespace tarvonic::dns {
namespace {

using namespace dns::testing;

// Fixture for tests that need real peers. SetUp starts unbound and then the DoH peer in front of
// it, and the two helpers build resolvers over them. Every resolver gets its own cache, so a test
// can tell from unbound's query count whether an answer was fetched or remembered.
class UpstreamDnsTest : public AsioTest {
 protected:
  void SetUp() override {
    auto program = find_program("unbound");
    // The skip returns from SetUp and gtest then leaves out the test body, so the empty optionals
    // below are not dereferenced.
    if (!program) GTEST_SKIP() << "unbound is not installed (scripts/install-deps installs it)";
    auto made = make_test_pki(dir.path());
    ASSERT_TRUE(made) << made.error().text();
    pki = *made;
    unbound.emplace(*program, dir.path(), pki);
    ASSERT_TRUE(unbound->ready()) << unbound->diagnostics();
    // The DoH peer comes last because it is given unbound's port, which must already be answering.
    doh.emplace(std::filesystem::path(TARVONIC_SOURCE_DIR) / "core/tests/peers/doh/doh_peer.py",
                dir.path(), pki, unbound->port());
    ASSERT_TRUE(doh->ready()) << doh->output();
  }

  // A resolver with a fresh cache over the one name-server entry, parsed as the configuration
  // reader does; host names are looked up in a table of our own, never by the system.
  Resolver resolver_for(const std::string& entry) {
    auto server = parse_nameserver(entry, [](const std::string& host_port) {
      auto port = host_port.substr(host_port.rfind(':') + 1);
      // rfind at position 0 is a prefix test: "localhost:8443" passes and yields port "8443",
      // while any other host is refused.
      if (host_port.rfind("localhost:", 0) != 0) {
        return Result<std::vector<SocketAddr>>(fail(ErrorKind::NotFound, "not in the test table"));
      }
      return Result<std::vector<SocketAddr>>(std::vector<SocketAddr>{
          SocketAddr(asio::ip::make_address("127.0.0.1"), std::stoi(port))});
    });
    EXPECT_TRUE(server) << entry << ": " << server.error().text();
    std::vector<DnsClient> clients;
    clients.emplace_back(*server, std::make_shared<net::InterfaceName>(),
                         transport::TlsTrust{pki.ca});
    return Resolver(std::move(clients), std::make_shared<DnsCache>());
  }

  // A shared resolver with a fresh cache over unbound's UDP port.
  std::shared_ptr<Resolver> udp_resolver() {
    std::vector<DnsClient> clients;
    clients.emplace_back(
        server_at(NameServerProtocol::Udp,
                  SocketAddr(asio::ip::make_address("127.0.0.1"), unbound->port())),
        std::make_shared<net::InterfaceName>());
    return std::make_shared<Resolver>(std::move(clients), std::make_shared<DnsCache>());
  }

  // Members are destroyed in reverse order, so both peers are gone before the directory whose path
  // they were given.
  TempDir dir;
  TestPki pki;
  std::optional<UnboundPeer> unbound;
  std::optional<DohPeer> doh;
};

TEST_F(UpstreamDnsTest, EveryTransportResolvesTheZoneAndRepeatsComeFromTheCache) {
  const std::vector<std::string> entries = {
      fmt::format("127.0.0.1:{}", unbound->port()),
      fmt::format("tcp://127.0.0.1:{}", unbound->port()),
      fmt::format("tls://127.0.0.1:{}", unbound->tls_port()),
      fmt::format("https://localhost:{}/dns-query?ignored=1", doh->port()),
  };
  // Runs on across the loop because unbound's count does too: 1 after the UDP entry, 2 after TCP,
  // 3 after TLS and 4 after DoH, whose peer asks the same unbound.
  std::size_t expected_queries = 0;
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry);
    // A new resolver per entry means an empty cache, so the first lookup has to use this entry's
    // transport.
    auto resolver = resolver_for(entry);
    auto addrs = run(resolver.lookup("www.test.lan", 443));
    ASSERT_TRUE(addrs) << addrs.error().chain_text() << "\n" << unbound->diagnostics();
    ASSERT_EQ(addrs->size(), 1u);
    EXPECT_EQ(addrs->at(0), SocketAddr(asio::ip::make_address("192.0.2.80"), 443));
    EXPECT_EQ(unbound->queries_for("www.test.lan."), ++expected_queries);

    // The same question again, and forwarded as a message: no query reaches the server.
    ASSERT_TRUE(run(resolver.lookup("www.test.lan", 80)));
    // The cached answer was fetched under another query's id; the reply must carry the id of this
    // one, or a client would not match it.
    auto reply = run(resolver.send(query_of("www.test.lan.", RecordType::A, 0x5151)));
    ASSERT_TRUE(reply) << reply.error().chain_text();
    EXPECT_EQ(reply->header.id, 0x5151);
    EXPECT_EQ(unbound->queries_for("www.test.lan."), expected_queries);
  }
  // Only the last entry passes through the DoH peer, so its output is looked at once, after the
  // loop.
  EXPECT_NE(doh->output().find("agent marlune/0.0.0"), std::string::npos) << doh->output();
}

TEST_F(UpstreamDnsTest, Ipv6OnlyNamesAndMissingNames) {
  auto resolver = resolver_for(fmt::format("tls://127.0.0.1:{}", unbound->tls_port()));
  auto v6 = run(resolver.lookup("v6.test.lan", 53));
  ASSERT_TRUE(v6) << v6.error().chain_text();
  EXPECT_EQ(v6->at(0), SocketAddr(asio::ip::make_address("2001:db8::6"), 53));

  // A name without addresses must come back as an error, not as a successful empty list.
  auto missing = run(resolver.lookup("nothing.test.lan", 53));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "couldn't find ip");
}

TEST_F(UpstreamDnsTest, FirstAnswerWinsOverSilentServers) {
  // The peers are declared before the resolver, so they outlive it and stay silent for the whole
  // lookup.
  SilentUdpPeer silent_udp(io);
  SilentTcpPeer silent_tcp(io);
  std::vector<DnsClient> clients;
  auto interface = std::make_shared<net::InterfaceName>();
  // The silent servers stand first in the list, so the lookup succeeds only if they do not hold up
  // the answer from unbound, the third.
  clients.emplace_back(server_at(NameServerProtocol::Udp, silent_udp.addr()), interface);
  clients.emplace_back(server_at(NameServerProtocol::Tcp, silent_tcp.addr()), interface);
  clients.emplace_back(server_at(NameServerProtocol::Udp,
                                 SocketAddr(asio::ip::make_address("127.0.0.1"), unbound->port())),
                       interface);
  Resolver resolver(std::move(clients), std::make_shared<DnsCache>());
  auto addrs = run(resolver.lookup("www.test.lan", 443));
  ASSERT_TRUE(addrs) << addrs.error().chain_text();
  EXPECT_EQ(addrs->at(0).address().to_string(), "192.0.2.80");
}

// Our local DNS server in normal mode on its own two-thread runtime, backed by the resolver.
class LocalDnsServer {
 public:
  explicit LocalDnsServer(std::shared_ptr<DnsResolver> resolver) : port(free_port()) {
    auto chain = app::dns::DnsCore::create(
        ResolverHolder(std::move(resolver)),
        std::make_shared<app::dns::HostsTable>(app::dns::HostsTable::parse("")), nullptr);
    // Spawned before the threads start: io_.run() returns at once when there is no work. co_spawn
    // keeps the lambda until its coroutine ends, so the captures stay valid. The result of run is
    // dropped, so a failed bind shows up only as a listener that does not appear.
    asio::co_spawn(
        io_,
        [this, chain]() -> asio::awaitable<void> {
          (void)co_await app::inbound::dns::DnsServer::run("127.0.0.1:" + std::to_string(port),
                                                           chain);
        },
        asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LocalDnsServer() {
    // The server loops do not end by themselves, so without the stop the joins would wait forever.
    // The joins come before io_ is destroyed under its threads.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port;

 private:
  asio::io_context io_;
  std::vector<std::thread> threads_;
};

// Returns what dig printed. If dig cannot run, the reason is returned as the output, so the
// caller's comparison fails and shows it.
std::string dig(std::uint16_t port, std::vector<std::string> args) {
  // One try of 3 seconds keeps dig from covering a lost answer with a retry, and ends well inside
  // the 15 seconds allowed to the process.
  std::vector<std::string> argv = {"dig",     "@127.0.0.1", "-p", std::to_string(port),
                                   "+time=3", "+tries=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = common::run_process(argv, 15s);
  return r ? r->output : "dig could not start: " + r.error().text();
}

TEST_F(UpstreamDnsTest, DigThroughTheLocalDnsServer) {
  LocalDnsServer server(udp_resolver());
  // The server binds on its own threads, so a constructed LocalDnsServer may not be listening yet.
  ASSERT_TRUE(wait_for_listener(server.port, 10s));

  EXPECT_EQ(dig(server.port, {"+short", "www.test.lan", "A"}), "192.0.2.80\n");
  EXPECT_EQ(unbound->queries_for("www.test.lan."), 1u);
  // The client's transport changes but the resolver behind the server is the same, so unbound's
  // count stays at 1.
  EXPECT_EQ(dig(server.port, {"+short", "+tcp", "www.test.lan", "A"}), "192.0.2.80\n");
  EXPECT_EQ(unbound->queries_for("www.test.lan."), 1u) << "the repeat comes from the cache";

  // With these options dig prints the header comments, which hold the status. NXDOMAIN shows that
  // the upstream's reply was passed on, as a failed lookup would be answered with a server
  // failure.
  auto missing = dig(server.port, {"+noall", "+comments", "nothing.test.lan", "A"});
  EXPECT_NE(missing.find("status: NXDOMAIN"), std::string::npos) << missing;
}

TEST_F(UpstreamDnsTest, TruncatedUdpAnswersAreFetchedOverTcp) {
  // Without EDNS, unbound cuts the answer to big.test.lan over UDP and sets TC.
  auto resolver = resolver_for(fmt::format("127.0.0.1:{}", unbound->port()));
  auto addrs = run(resolver.lookup("big.test.lan", 80));
  ASSERT_TRUE(addrs) << addrs.error().chain_text() << "\n" << unbound->diagnostics();
  // The cut UDP answer would fall short of this count, so the full number shows that the TCP
  // answer was used.
  EXPECT_EQ(addrs->size(), static_cast<std::size_t>(UnboundPeer::kBigAddresses));

  LocalDnsServer server(udp_resolver());
  ASSERT_TRUE(wait_for_listener(server.port, 10s));
  // The client side uses TCP as well, so the local server's reply has no datagram limit and any
  // loss would come from the upstream side.
  auto out =
      dig(server.port, {"+noedns", "+tcp", "+noall", "+comments", "+answer", "big.test.lan", "A"});
  // dig lists flags separated by spaces, as in "flags: qr rd ra", so a truncated reply would show
  // " tc".
  EXPECT_EQ(out.find(" tc"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("ANSWER: {}", UnboundPeer::kBigAddresses)), std::string::npos)
      << out;
  EXPECT_NE(out.find("192.0.2.40"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarvonic::dns
