/*
 * Runs the resolver against DNS servers living on the test's own io_context. An IP literal is
 * answered directly; other names are looked for in the cache and then asked of the configured
 * clients, whose addresses are cached for the next question. The fixture holds a small zone, the
 * cache, and the clock the cache reads, so a test ages records by moving `now`. zone.asked()
 * counts the questions that reached the server, which tells a cache hit from a real query.
 */
#include "dravik/dns/resolver.hpp"

#include "dravik/tests/dns_transport_support.hpp"

namespace tarvonic::dns {
namespace {

using namespace dns::testing;

// Joins address and port with a colon and adds no brackets for IPv6, so 2001:db8::10 with port 80
// reads "2001:db8::10:80".
std::vector<std::string> texts(const std::vector<SocketAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs)
    out.push_back(a.address().to_string() + ":" + std::to_string(a.port()));
  return out;
}

class ResolverTest : public AsioTest {
 protected:
  // The cache calls the lambda for the time, so changing `now` takes effect at once and no test
  // has to sleep. `now` is declared before the cache and is therefore set before the cache can
  // read it.
  ResolverTest()
      : cache(std::make_shared<DnsCache>(DnsCache::kCapacity, [this] { return now; })), zone(io) {
    zone.add(a_record("www.example.com.", 300, "192.0.2.80"));
    zone.add(a_record("www.example.com.", 300, "192.0.2.81"));
    zone.add(aaaa_record("www.example.com.", 300, "2001:db8::80"));
    zone.add(aaaa_record("v6only.example.com.", 300, "2001:db8::6"));
  }

  DnsClient client_for(const SocketAddr& addr,
                       NameServerProtocol protocol = NameServerProtocol::Udp) {
    return DnsClient(server_at(protocol, addr), std::make_shared<net::InterfaceName>());
  }
  // Passes in the fixture's cache, so a test can check its size and age its entries.
  Resolver resolver_over(std::vector<DnsClient> clients,
                         std::chrono::nanoseconds limit = Resolver::kExchangeLimit) {
    return Resolver(std::move(clients), cache, limit);
  }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::shared_ptr<DnsCache> cache;
  ZonePeer zone;
};

TEST_F(ResolverTest, IpLiteralsAnswerThemselves) {
  auto resolver = resolver_over({client_for(zone.addr())});
  auto v4 = run(resolver.lookup("192.0.2.10", 443));
  ASSERT_TRUE(v4);
  EXPECT_EQ(texts(*v4), std::vector<std::string>{"192.0.2.10:443"});
  auto v6 = run(resolver.lookup("2001:db8::10", 80));
  ASSERT_TRUE(v6);
  EXPECT_EQ(texts(*v6), std::vector<std::string>{"2001:db8::10:80"});

  // lookup_ip asks for a single family, and an IPv6 literal cannot answer a question for A.
  auto wrong = run(resolver.lookup_ip("2001:db8::10", 80, RecordType::A));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "ip version error");
  EXPECT_EQ(zone.asked(), 0u);
}

TEST_F(ResolverTest, LookupPrefersIpv4AndFallsBackToIpv6) {
  auto resolver = resolver_over({client_for(zone.addr())});
  auto both = run(resolver.lookup("www.example.com", 53));
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(texts(*both), (std::vector<std::string>{"192.0.2.80:53", "192.0.2.81:53"}));
  // One question is enough: the A answer has addresses, so AAAA is not asked, although the name
  // has such a record.
  EXPECT_EQ(zone.asked(), 1u);

  auto v6 = run(resolver.lookup("v6only.example.com", 8080));
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(texts(*v6), std::vector<std::string>{"2001:db8::6:8080"});
  // Two more than before: A came back without an address, and then AAAA was asked.
  EXPECT_EQ(zone.asked(), 3u);
}

TEST_F(ResolverTest, AnswersOfBothFamiliesAreTaken) {
  // The server now adds an IPv6 record to its A answers as well. The resolver keeps it, in the
  // order of the answer, and does not filter by the type asked for.
  zone.add_to_every_answer(aaaa_record("www.example.com.", 300, "2001:db8::99"));
  auto resolver = resolver_over({client_for(zone.addr())});
  auto addrs = run(resolver.lookup_ip("www.example.com", 1, RecordType::A));
  ASSERT_TRUE(addrs);
  EXPECT_EQ(texts(*addrs),
            (std::vector<std::string>{"192.0.2.80:1", "192.0.2.81:1", "2001:db8::99:1"}));
}

TEST_F(ResolverTest, UnknownNamesFailAndAreNotCached) {
  auto resolver = resolver_over({client_for(zone.addr())});
  // The second round shows that the failure was not stored: the count has to go from 2 to 4, where
  // a cached failure would leave it at 2.
  for (int round = 1; round <= 2; ++round) {
    auto r = run(resolver.lookup("nowhere.example.com", 53));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().text(), "couldn't find ip");
    EXPECT_EQ(zone.asked(), 2u * round);  // A and AAAA, every time
  }
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(ResolverTest, RepeatedQuestionsComeFromTheCache) {
  auto resolver = resolver_over({client_for(zone.addr())});
  ASSERT_TRUE(run(resolver.lookup("www.example.com", 53)));
  EXPECT_EQ(zone.asked(), 1u);

  // 100 of the records' 300 seconds pass, so the entry is still valid.
  now += 100s;
  // Only the letter case differs, and the cache must treat it as the same name.
  auto again = run(resolver.lookup("WWW.example.com", 53));
  ASSERT_TRUE(again);
  EXPECT_EQ(texts(*again).size(), 2u);
  EXPECT_EQ(zone.asked(), 1u);

  // A forwarded message gets the cached answer with its own id and the time left.
  auto reply = run(resolver.send(query_of("www.example.com.", RecordType::A, 0x4242)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.id, 0x4242);
  ASSERT_EQ(reply->answers.size(), 2u);
  // 300 seconds minus the 100 that have passed.
  EXPECT_EQ(reply->answers[0].ttl, 200u);
  EXPECT_EQ(zone.asked(), 1u);
  // ... and with its own question as it asked it, letter case included.
  auto mixed = run(resolver.send(query_of("wWw.ExAmple.com.", RecordType::A, 0x4343)));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->header.id, 0x4343);
  ASSERT_EQ(mixed->queries.size(), 1u);
  EXPECT_EQ(mixed->queries[0].name.to_text(), "wWw.ExAmple.com.");
  EXPECT_EQ(zone.asked(), 1u);

  // Less than a second left is a miss: the servers are asked again.
  now += 199s + 500ms;
  // 299.5 of the 300 seconds are gone. The half second left would be a TTL of 0 in whole seconds.
  ASSERT_TRUE(run(resolver.send(query_of("www.example.com."))));
  EXPECT_EQ(zone.asked(), 2u);
}

TEST_F(ResolverTest, StartUpResolverAsksEveryConfiguredServer) {
  // This server counts the question but sends no reply. It stands first in the list, so the lookup
  // can only succeed through the second one.
  UdpPeer silent(io);
  silent.serve([](const Message&) { return std::vector<Bytes>{}; });
  auto resolver = Resolver::from_name_servers({server_at(NameServerProtocol::Udp, silent.addr()),
                                               server_at(NameServerProtocol::Udp, zone.addr())},
                                              std::make_shared<net::InterfaceName>());
  auto addrs = run(resolver->lookup("www.example.com", 53));
  ASSERT_TRUE(addrs) << addrs.error().chain_text();
  EXPECT_EQ(addrs->size(), 2u);
  EXPECT_EQ(silent.received(), 1u);
  // No cache was passed to from_name_servers, yet this repeat leaves asked() at 1: the resolver
  // has one of its own.
  ASSERT_TRUE(run(resolver->lookup("www.example.com", 53)));
  EXPECT_EQ(zone.asked(), 1u);
}

TEST_F(ResolverTest, AllServersSilentMeansTwoAttemptsThenTheError) {
  LogMark log;
  UdpPeer silent(io);
  silent.serve([](const Message&) { return std::vector<Bytes>{}; });
  SilentTcpPeer silent_tcp(io);
  // Nobody answers here, so each attempt lasts until its limit; 200 ms keeps the test short and
  // shows up in the error text.
  auto resolver = resolver_over(
      {client_for(silent.addr()), client_for(silent_tcp.addr(), NameServerProtocol::Tcp)}, 200ms);
  auto reply = run(resolver.send(query_of("www.example.com.")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ErrorKind::Other);
  EXPECT_NE(reply.error().text().find("timeout 200ms"), std::string::npos) << reply.error().text();
  // One question for each of the two attempts, while the log line below appears once for both.
  EXPECT_EQ(silent.received(), 2u);
  EXPECT_EQ(log.count("all DNS requests failed, last error: "), 1u);
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(ResolverTest, EveryServerFailingGivesTheLastClientError) {
  asio::ip::tcp::acceptor closed(io,
                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto addr = closed.local_endpoint();
  // The port was just in use and is now closed, so the connect is refused and does not run into
  // the time limit.
  closed.close();
  auto resolver = resolver_over({client_for(addr, NameServerProtocol::Tcp)});
  auto r = run(resolver.lookup("www.example.com", 53));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().text(), "sending DNS request failed");
  // The outer error only says that sending failed; the reason, a refused connection, has to be
  // kept as its cause.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->kind(), ErrorKind::ConnectionRefused);
}

TEST_F(ResolverTest, NoNameServersFailsAtOnce) {
  // With no client there is nothing to wait for, and the error text tells this case from servers
  // that fail.
  auto resolver = resolver_over({});
  auto r = run(resolver.lookup("www.example.com", 53));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no name server configured");
}

TEST(QuestionMessageTest, AsksRecursivelyWithAFreshId) {
  auto a = question_message(name_of("www.example.com"), RecordType::AAAA);
  EXPECT_TRUE(a.header.recursion_desired);
  EXPECT_TRUE(a.header.recursion_available);
  EXPECT_FALSE(a.header.response);
  ASSERT_EQ(a.queries.size(), 1u);
  EXPECT_EQ(a.queries[0].type, RecordType::AAAA);
  EXPECT_EQ(a.queries[0].dns_class, DnsClass::IN);
  EXPECT_TRUE(a.answers.empty() && a.additionals.empty());
  // Ids are random: sixteen of them are not all the same.
  bool differ = false;
  // An id has 16 bits, so sixteen random ones all equal to the first is too unlikely to make the
  // test fail by chance.
  for (int i = 0; i < 16; ++i) {
    differ = differ || question_message(name_of("x."), RecordType::A).header.id != a.header.id;
  }
  EXPECT_TRUE(differ);
}

}  // namespace
}  // namespace tarvonic::dns
