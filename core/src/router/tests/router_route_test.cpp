/*
 * Routes sessions through complete rule lists and checks the chosen outbound, the number of DNS
 * lookups, the fields written into the session and the log lines. A helper wires a scripted
 * resolver, a context and a router together, and the tests drive the router through it. The
 * resolver's lookup counter runs on for the life of that helper, so expected counts are either
 * differences or running totals. The last test runs the route and a reload as two coroutines on
 * one io_context to check how they overlap.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <regex>

#include "context/context.hpp"
#include "router/router.hpp"
#include "router_test_support.hpp"

namespace tarvonic::router {
namespace {

namespace asio = boost::asio;
using testing::FakeResolver;
using testing::run_bounded;
using testing::sock;

// Elapsed times vary; "(12ms)" reads "(<ms>ms)".
std::vector<std::string> without_ms(std::vector<std::string> lines) {
  // The pattern is anchored at the end of the line, so only a trailing duration is replaced and
  // digits elsewhere, such as ports, stay exact. Being static, it is compiled once.
  static const std::regex kMs(R"(\(\d+ms\)$)");
  for (auto& line : lines) line = std::regex_replace(line, kMs, "(<ms>ms)");
  return lines;
}

// Holds everything one test needs for routing. The resolver stays reachable after the context has
// received it, so a test can add answers, set a delay or read the lookup count between routes.
struct Routing {
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<Context> context;
  std::shared_ptr<Router> router;

  // The resolver goes into the context before any route runs, so lookups get scripted answers. The
  // router is built on the fixture's GeoIP directory, because building a rule set opens the
  // database there even when no GEOIP rule is listed.
  explicit Routing(std::vector<RuleLine> rules) {
    context = std::make_shared<Context>();
    EXPECT_TRUE(Context::set_dns_resolver(context, resolver));
    auto built = Router::create_at(testing::geoip_fixture_dir(),
                                   std::make_shared<const std::vector<RuleLine>>(std::move(rules)));
    EXPECT_TRUE(built) << built.error().text();
    router = *built;
  }

  // Runs the coroutine to its end and returns the outbound name. The session is passed by
  // reference, so callers can inspect what the route wrote into it.
  std::string route(Session& session) { return run_bounded(router->route(*context, session)); }
};

// One rule list with every kind, and the outbound each kind of session gets.
TEST(RouteTest, EveryRuleKindChoosesItsOutbound) {
  Routing r({
      {"DOMAIN", "exact.test", "DOMAIN_OUT", {}},
      {"DOMAIN-SUFFIX", "suffix.test", "SUFFIX_OUT", {}},
      {"DOMAIN-KEYWORD", "keyword", "KEYWORD_OUT", {}},
      {"SRC-IP-CIDR", "192.168.0.0/16", "SRC_OUT", {}},
      {"SRC-IP-CIDR6", "fd00::/8", "SRC6_OUT", {}},
      {"IP-CIDR", "172.16.0.0/12", "NORESOLVE_OUT", {"no-resolve"}},
      {"GEOIP", "JP", "GEOIP_NR_OUT", {"no-resolve"}},
      {"IP-CIDR", "10.0.0.0/8", "CIDR_OUT", {}},
      {"IP-CIDR6", "2001:db8::/32", "CIDR6_OUT", {}},
      {"GEOIP", "us", "GEOIP_OUT", {}},
      {"MATCH", "", "MATCH_OUT", {}},
  });
  r.resolver->answer("cidr.test", {"10.1.1.1", "2001:db8::1"});
  // A lookup that succeeds without an IPv4 address is not repeated: one lookup, no resolved
  // address, and the later IP-CIDR6 rule does not match although 2001:db8::1 lies in its range. A
  // lookup that fails is repeated by the next resolving rule.
  r.resolver->answer("v6only.test", {"2001:db8::1"});
  r.resolver->answer("google.test", {"2001:db8::2", "8.8.8.8"});
  r.resolver->answer("private.test", {"172.20.0.1"});
  r.resolver->answer("jp.test", {"203.0.113.9"});

  // Expected results for one session. An empty resolved field means that the session must end
  // without a resolved address, and lookups counts this case alone.
  struct Case {
    const char* name;
    Network network;
    std::string source;
    Address destination;
    std::string outbound;
    int lookups;
    std::optional<std::string> resolved;
    std::vector<std::string> log;  // lines under "tarvonic::router", in order
  };
  // Only the port is taken from here; each case supplies its own source address.
  const SocketAddr src = sock("127.0.0.1", 50000);
  // The last case, EXACT.test, misses the DOMAIN rule because the comparison keeps case. It has no
  // scripted answer, so the three address rules without no-resolve (IP-CIDR, IP-CIDR6 and GEOIP
  // us) each try once, which gives three lookups and three error lines before MATCH.
  const Case cases[] = {
      {"DOMAIN",
       Network::Tcp,
       "127.0.0.1",
       Address("exact.test", 443),
       "DOMAIN_OUT",
       0,
       {},
       {"INFO [TCP] 127.0.0.1:50000 --> exact.test:443 match DOMAIN(exact.test) using DOMAIN_OUT"}},
      {"DOMAIN-SUFFIX",
       Network::Tcp,
       "127.0.0.1",
       Address("a.suffix.test", 80),
       "SUFFIX_OUT",
       0,
       {},
       {"INFO [TCP] 127.0.0.1:50000 --> a.suffix.test:80 match DOMAIN-SUFFIX(suffix.test) using "
        "SUFFIX_OUT"}},
      {"DOMAIN-KEYWORD",
       Network::Udp,
       "127.0.0.1",
       Address("has-keyword.example", 53),
       "KEYWORD_OUT",
       0,
       {},
       {"INFO [UDP] 127.0.0.1:50000 --> has-keyword.example:53 match DOMAIN-KEYWORD(keyword) using "
        "KEYWORD_OUT"}},
      {"SRC-IP-CIDR",
       Network::Tcp,
       "192.168.1.5",
       Address(sock("8.8.8.8", 53)),
       "SRC_OUT",
       0,
       {},
       {"INFO [TCP] 192.168.1.5:50000 --> 8.8.8.8:53 match SRC-IP-CIDR(192.168.0.0/16) using "
        "SRC_OUT"}},
      {"SRC-IP-CIDR6",
       Network::Tcp,
       "fd00::1",
       Address("elsewhere.example", 443),
       "SRC6_OUT",
       0,
       {},
       {"INFO [TCP] [fd00::1]:50000 --> elsewhere.example:443 match SRC-IP-CIDR6(fd00::/8) using "
        "SRC6_OUT"}},
      {"IP-CIDR no-resolve, ip destination",
       Network::Tcp,
       "127.0.0.1",
       Address(sock("172.20.0.1", 80)),
       "NORESOLVE_OUT",
       0,
       {},
       {"INFO [TCP] 127.0.0.1:50000 --> 172.20.0.1:80 match IP-CIDR(172.16.0.0/12) using "
        "NORESOLVE_OUT"}},
      {"IP-CIDR no-resolve, domain: resolved later, too late",
       Network::Tcp,
       "127.0.0.1",
       Address("private.test", 80),
       "MATCH_OUT",
       1,
       "172.20.0.1",
       {"DEBUG [DNS] private.test --> 172.20.0.1 (<ms>ms)",
        "INFO [TCP] 127.0.0.1:50000 --> private.test:80 match MATCH() using MATCH_OUT"}},
      {"GEOIP no-resolve, ip destination",
       Network::Tcp,
       "127.0.0.1",
       Address(sock("203.0.113.7", 443)),
       "GEOIP_NR_OUT",
       0,
       {},
       {"INFO [TCP] 127.0.0.1:50000 --> 203.0.113.7:443 match GEOIP(JP) using GEOIP_NR_OUT"}},
      {"GEOIP no-resolve, domain",
       Network::Tcp,
       "127.0.0.1",
       Address("jp.test", 443),
       "MATCH_OUT",
       1,
       "203.0.113.9",
       {"DEBUG [DNS] jp.test --> 203.0.113.9 (<ms>ms)",
        "INFO [TCP] 127.0.0.1:50000 --> jp.test:443 match MATCH() using MATCH_OUT"}},
      {"IP-CIDR ip destination",
       Network::Tcp,
       "127.0.0.1",
       Address(sock("10.1.2.3", 80)),
       "CIDR_OUT",
       0,
       {},
       {"INFO [TCP] 127.0.0.1:50000 --> 10.1.2.3:80 match IP-CIDR(10.0.0.0/8) using CIDR_OUT"}},
      {"IP-CIDR resolved domain",
       Network::Tcp,
       "127.0.0.1",
       Address("cidr.test", 8443),
       "CIDR_OUT",
       1,
       "10.1.1.1",
       {"DEBUG [DNS] cidr.test --> 10.1.1.1 (<ms>ms)",
        "INFO [TCP] 127.0.0.1:50000 --> cidr.test:8443 match IP-CIDR(10.0.0.0/8) using CIDR_OUT"}},
      {"IP-CIDR6 ip destination",
       Network::Tcp,
       "127.0.0.1",
       Address(sock("2001:db8::5", 443)),
       "CIDR6_OUT",
       0,
       {},
       {"INFO [TCP] 127.0.0.1:50000 --> [2001:db8::5]:443 match IP-CIDR6(2001:db8::/32) using "
        "CIDR6_OUT"}},
      {"only IPv6 answers",
       Network::Tcp,
       "127.0.0.1",
       Address("v6only.test", 443),
       "MATCH_OUT",
       1,
       {},
       {"DEBUG [DNS] v6only.test couldn't resolve any ip (<ms>ms)",
        "INFO [TCP] 127.0.0.1:50000 --> v6only.test:443 match MATCH() using MATCH_OUT"}},
      {"GEOIP resolved domain",
       Network::Tcp,
       "127.0.0.1",
       Address("google.test", 443),
       "GEOIP_OUT",
       1,
       "8.8.8.8",
       {"DEBUG [DNS] google.test --> 8.8.8.8 (<ms>ms)",
        "INFO [TCP] 127.0.0.1:50000 --> google.test:443 match GEOIP(us) using GEOIP_OUT"}},
      {"GEOIP ip destination",
       Network::Udp,
       "127.0.0.1",
       Address(sock("8.8.8.8", 53)),
       "GEOIP_OUT",
       0,
       {},
       {"INFO [UDP] 127.0.0.1:50000 --> 8.8.8.8:53 match GEOIP(us) using GEOIP_OUT"}},
      {"failing resolution is retried by each address rule",
       Network::Tcp,
       "127.0.0.1",
       Address("EXACT.test", 443),
       "MATCH_OUT",
       3,
       {},
       {"ERROR [DNS] resolve EXACT.test error: dns resolve EXACT.test error: no answer for "
        "EXACT.test",
        "ERROR [DNS] resolve EXACT.test error: dns resolve EXACT.test error: no answer for "
        "EXACT.test",
        "ERROR [DNS] resolve EXACT.test error: dns resolve EXACT.test error: no answer for "
        "EXACT.test",
        "INFO [TCP] 127.0.0.1:50000 --> EXACT.test:443 match MATCH() using MATCH_OUT"}},
  };
  // The filter must let debug through for tarvonic, since the expected lists include the DEBUG
  // lines of successful lookups.
  testing::in_log_child("warn,tarvonic=debug", [&](testing::LogCapture& log) {
    for (const auto& c : cases) {
      // All cases share one resolver, so the count before the route is subtracted to get this
      // case's lookups.
      const int before = r.resolver->lookups();
      const SocketAddr source(asio::ip::make_address(c.source), src.port());
      Session s = c.network == Network::Tcp ? Session::new_tcp(source, c.destination, "TUN")
                                            : Session::new_udp(source, c.destination, "TUN");
      // Marks the end of the log so far, so that the comparison below sees only the lines of this
      // route.
      const std::size_t mark = log.size();
      EXPECT_EQ(r.route(s), c.outbound) << c.name;
      EXPECT_EQ(r.resolver->lookups() - before, c.lookups) << c.name;
      if (c.resolved) {
        // A fatal check, because the next line dereferences the optional.
        ASSERT_TRUE(s.resolved_addr) << c.name;
        EXPECT_EQ(*s.resolved_addr, sock(*c.resolved, c.destination.port())) << c.name;
      } else {
        EXPECT_FALSE(s.resolved_addr) << c.name;
      }
      EXPECT_EQ(without_ms(log.messages(kRouterTarget, mark)), c.log) << c.name;
    }
  });
}

// The lookup counts here are running totals across the four sessions: 0, then 1, 2 and 5.
TEST(RouteTest, ResolvesOnceEvenWithManyAddressRules) {
  Routing r({
      {"DOMAIN-SUFFIX", "example.com", "PROXY", {}},
      {"IP-CIDR", "10.0.0.0/8", "DIRECT", {}},
      {"IP-CIDR", "11.0.0.0/8", "B", {}},
      {"GEOIP", "CN", "C", {}},
      {"MATCH", "", "DIRECT", {}},
  });
  r.resolver->answer("example.net", {"10.1.1.1", "2001:db8::1"});
  r.resolver->answer("nowhere.net", {"192.0.2.55"});

  Session named = Session::new_tcp(sock("127.0.0.1", 1), Address("example.com", 443), "TUN");
  EXPECT_EQ(r.route(named), "PROXY");
  // The suffix rule stands before the address rules and decides on the name alone, so no lookup is
  // made.
  EXPECT_EQ(r.resolver->lookups(), 0);

  Session net = Session::new_tcp(sock("127.0.0.1", 1), Address("example.net", 443), "TUN");
  EXPECT_EQ(r.route(net), "DIRECT");
  EXPECT_EQ(r.resolver->lookups(), 1);
  EXPECT_EQ(net.resolved_addr, sock("10.1.1.1", 443));

  Session none = Session::new_tcp(sock("127.0.0.1", 1), Address("nowhere.net", 80), "TUN");
  EXPECT_EQ(r.route(none), "DIRECT");
  EXPECT_EQ(r.resolver->lookups(), 2);

  // Three address rules and a failing name: three attempts, three error lines.
  Session failing = Session::new_tcp(sock("127.0.0.1", 1), Address("fails.net", 80), "TUN");
  EXPECT_EQ(r.route(failing), "DIRECT");
  // 2 earlier lookups plus 3 failed attempts make 5.
  EXPECT_EQ(r.resolver->lookups(), 5);
}

// With no-resolve on every address rule, a domain destination matches none of them, not even
// "::/0".
TEST(RouteTest, NoResolveRulesNeverResolve) {
  Routing r({
      {"IP-CIDR", "10.0.0.0/8", "A", {"no-resolve"}},
      {"GEOIP", "CN", "B", {"no-resolve"}},
      {"IP-CIDR6", "::/0", "C", {"no-resolve"}},
  });
  // This answer would match the first rule and return "A" if anything resolved the name, so a
  // wrong lookup shows in the outbound as well as in the count.
  r.resolver->answer("example.cn", {"10.0.0.1"});
  Session s = Session::new_tcp(sock("127.0.0.1", 1), Address("example.cn", 443), "TUN");
  // The list has no MATCH line, so the result comes from the default MATCH rule, which targets
  // DIRECT.
  EXPECT_EQ(r.route(s), "DIRECT");
  EXPECT_EQ(r.resolver->lookups(), 0);
}

// Checks both directions: a match writes its entry's options into the session, and an entry
// without options empties the fields instead of keeping earlier values.
TEST(RouteTest, MatchCopiesEntryOptionsAndClearsOldOnes) {
  Routing r({
      {"DOMAIN", "opts.test", "P", {"source=abc", "outbound=10.0.0.1"}},
      {"MATCH", "", "DIRECT", {}},
  });
  Session s = Session::new_tcp(sock("127.0.0.1", 1), Address("opts.test", 443), "TUN");
  EXPECT_EQ(r.route(s), "P");
  EXPECT_EQ(s.source_name, "abc");
  EXPECT_EQ(s.outbound_ip, asio::ip::make_address_v4("10.0.0.1"));

  Session plain = Session::new_tcp(sock("127.0.0.1", 1), Address("other.test", 443), "TUN");
  // Old values are planted in the session first; without them the checks below would pass even if
  // the route left these fields alone.
  plain.source_name = "left over";
  plain.outbound_ip = asio::ip::make_address_v4("1.1.1.1");
  // SessionData is opaque here: any non-null pointer stands for a stored record.
  auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares ownership with the int while pointing to it under another
  // type. The pointer is only tested for null here and must not be dereferenced, as no SessionData
  // object lives there.
  plain.session_data =
      std::shared_ptr<const SessionData>(owner, reinterpret_cast<const SessionData*>(owner.get()));
  ASSERT_TRUE(plain.session_data);
  EXPECT_EQ(r.route(plain), "DIRECT");
  EXPECT_FALSE(plain.source_name);
  EXPECT_FALSE(plain.outbound_ip);
  EXPECT_FALSE(plain.session_data);
  EXPECT_FALSE(plain.resolved_addr);
}

// A reload while a route waits on a slow lookup neither waits for it nor disturbs it: the
// route finishes on the rules it started with, the next route sees the new ones.
TEST(RouteTest, ReloadDoesNotWaitForSlowResolution) {
  Routing r({
      {"IP-CIDR", "10.0.0.0/8", "OLD", {}},
  });
  r.resolver->answer("slow.test", {"10.0.0.1"});
  // The delay keeps the route suspended long enough for the reload to happen in the middle of its
  // lookup.
  r.resolver->delay(std::chrono::milliseconds(300));

  asio::io_context io;
  Session s = Session::new_tcp(sock("127.0.0.1", 1), Address("slow.test", 443), "TUN");
  std::string first;
  bool reloaded_while_waiting = false;
  // Both coroutines run on the one thread that calls run_for, so they can share first, s and the
  // flag without locks. These locals outlive the coroutines' work because run_for is called in
  // this same scope.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = co_await r.router->route(*r.context, s); },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Runs once the route has started its lookup.
        while (r.resolver->lookups() == 0) {
          // Posting to the executor suspends this coroutine and lets other handlers run. A loop
          // without a suspension would hold the only thread, and the route could never start its
          // lookup.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        // A plain call without co_await: if it waited for the running route it would block the
        // thread that the route needs to finish.
        EXPECT_TRUE(r.router->update_rules(std::vector<RuleLine>{{"MATCH", "", "NEW", {}}}));
        // first is assigned only when the route returns, so an empty string here shows that the
        // reload was done while the route was still waiting.
        reloaded_while_waiting = first.empty();
      },
      asio::detached);
  // Returns as soon as both coroutines are done; ten seconds is only the upper limit for a hang.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(reloaded_while_waiting);
  EXPECT_EQ(first, "OLD");

  r.resolver->delay(std::chrono::milliseconds(0));
  Session next = Session::new_tcp(sock("127.0.0.1", 1), Address("slow.test", 443), "TUN");
  // The new list holds just MATCH, so the same name now gets the new outbound.
  EXPECT_EQ(r.route(next), "NEW");
}

}  // namespace
}  // namespace tarvonic::router
