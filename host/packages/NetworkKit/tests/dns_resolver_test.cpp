/*
 * Tests the resolver that turns endpoints with host names into endpoints with addresses, along
 * with the DNS server type and the parallel map helper. Two resolver cases pass in a scripted
 * lookup, so they need no network and can count the calls. The system case runs the real lookup
 * against a hosts file of its own, in two steps: a visible test starts a disabled one in a private
 * namespace. The map cases check the order of results, the limit on parallel runs, use from inside
 * a queue and exceptions.
 */
#include "NetworkKit/dns_resolver.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <Dispatch/global_queue.hpp>
#include <Dispatch/serial_queue.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "NetworkKit/concurrent_map.hpp"
#include "test_namespace.hpp"

namespace zyvra::network_kit {
namespace {

using testing::insideTestNamespace;

Endpoint at(const char* text) { return *Endpoint::fromText(text); }

// A lookup that counts its calls and answers from a table.
struct ScriptedLookup {
  std::atomic<int> calls{0};
  DNSResolver::NameLookup function() {
    // The returned function keeps a pointer to this object, which must outlive its calls. The port
    // is ignored, so ports in the results must come from the inputs.
    return [this](const std::string& name, Endpoint::Port) -> std::expected<IPAddress, int> {
      ++calls;
      if (name == "one.test") return *ipAddressFromText("192.0.2.1");
      if (name == "six.test") return *ipAddressFromText("2001:db8::6");
      return std::unexpected(EAI_NONAME);
    };
  }
};

// An absent entry stays absent and an address passes through with its port; the zero count at the
// end shows that neither reaches the lookup.
TEST(DNSResolverTest, ListsWithoutNamesAnswerWithoutALookup) {
  ScriptedLookup lookup;
  EXPECT_TRUE(DNSResolver::resolveSync({}, lookup.function()).empty());
  auto absent = DNSResolver::resolveSync({std::nullopt, std::nullopt}, lookup.function());
  ASSERT_EQ(absent.size(), 2u);
  EXPECT_FALSE(absent[0]);
  EXPECT_FALSE(absent[1]);
  auto mixed = DNSResolver::resolveSync({std::nullopt, at("192.0.2.9:53"), at("[::1]:5353")},
                                        lookup.function());
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_FALSE(mixed[0]);
  EXPECT_EQ(mixed[1]->value(), at("192.0.2.9:53"));
  EXPECT_EQ(mixed[2]->value(), at("[::1]:5353"));
  EXPECT_EQ(lookup.calls, 0);
}

// Six inputs hold three names, hence three calls. A failed name fills its own place with an error
// and leaves its neighbours alone. The scripted addresses carry no port, so 853 and 443 come from
// the inputs.
TEST(DNSResolverTest, OnlyNamesAreLookedUpAndEveryElementKeepsItsPlace) {
  ScriptedLookup lookup;
  auto results =
      DNSResolver::resolveSync({at("192.0.2.9:53"), std::nullopt, at("one.test:853"),
                                at("missing.test:1"), at("six.test:443"), at("[2001:db8::9]:53")},
                               lookup.function());
  EXPECT_EQ(lookup.calls, 3);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[0]->value(), at("192.0.2.9:53"));
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(results[2]->value(), at("192.0.2.1:853"));
  ASSERT_FALSE(results[3]->has_value());
  EXPECT_EQ(results[3]->error().errorCode(), EAI_NONAME);
  EXPECT_EQ(results[3]->error().address(), "missing.test");
  EXPECT_EQ(results[4]->value(), at("[2001:db8::6]:443"));
  EXPECT_EQ(results[5]->value(), at("[2001:db8::9]:53"));
}

TEST(DNSServerTest, FromTextAndEqualityByBytes) {
  struct Case {
    const char* text;
    bool accepted;
    bool v4;
  } cases[] = {
      {"192.0.2.53", true, true},
      {"2001:db8::53", true, false},
      {"fe80::1%eth0", true, false},
      {"dns.example", false, false},
      {"", false, false},
      {"192.0.2.53:53", false, false},
  };
  for (const auto& c : cases) {
    auto server = DNSServer::fromText(c.text);
    ASSERT_EQ(bool(server), c.accepted) << c.text;
    if (server) {
      EXPECT_EQ(isIPv4(server->address()), c.v4) << c.text;
    }
  }
  // The zone after the percent sign is left out of equality but kept in the text.
  EXPECT_EQ(*DNSServer::fromText("fe80::1%eth0"), *DNSServer::fromText("fe80::1"));
  EXPECT_EQ(DNSServer::fromText("fe80::1%eth0")->stringRepresentation(), "fe80::1%eth0");
  // Both end in the byte 1, yet their families and lengths differ, so they are not equal.
  EXPECT_FALSE(*DNSServer::fromText("0.0.0.1") == *DNSServer::fromText("::1"));
  EXPECT_FALSE(*DNSServer::fromText("192.0.2.1") == *DNSServer::fromText("192.0.2.2"));
}

TEST(ConcurrentMapTest, ValuesInOrderAtMostOneIterationPerCPU) {
  std::vector<int> items(64);
  for (int i = 0; i < 64; ++i) items[i] = i;
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  auto square = [&](const int& i) {
    int running = ++now;
    // Raises most to running unless it is already that high. A failed exchange reloads seen, so
    // the loop ends once this value is stored or another thread has stored one as large.
    for (int seen = most; running > seen && !most.compare_exchange_weak(seen, running);) {
    }
    // Holds each iteration long enough for others to overlap; without it the peak could stay at 1
    // and the last check would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --now;
    return i * i;
  };
  auto values = concurrentMap(items, square);
  ASSERT_EQ(values.size(), items.size());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(values[i], i * i);
  EXPECT_LE(most.load(), static_cast<int>(dispatch::globalPoolSize()));
  if (dispatch::globalPoolSize() > 1) {
    EXPECT_GT(most.load(), 1);
  }
}

TEST(ConcurrentMapTest, RunsOnTheGivenQueueAndInPlaceOnItsOwn) {
  auto queue = dispatch::SerialQueue::make("ConcurrentMapTest");
  std::vector<int> items = {1, 2, 3};
  auto onQueue = concurrentMap(
      items, [](const int& i) { return i + 1; }, queue);
  EXPECT_EQ(onQueue, (std::vector<int>{2, 3, 4}));
  // From the queue itself the loop runs in place instead of waiting on itself.
  auto nested = queue->submit([&] {
    return concurrentMap(
        items, [](const int& i) { return i * 10; }, queue);
  });
  // The bounded wait turns a deadlock into a failed assertion before get() could block for good.
  ASSERT_EQ(nested.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(nested.get(), (std::vector<int>{10, 20, 30}));
  // Called from every pool thread at once, the loops still end.
  std::vector<std::future<std::vector<int>>> fromPool;
  // Twice as many tasks as pool threads, so every thread can be held by a task that itself starts
  // a parallel loop.
  for (std::size_t i = 0; i < dispatch::globalPoolSize() * 2; ++i) {
    fromPool.push_back(dispatch::globalQueue()->submit(
        [&] { return concurrentMap(items, [](const int& v) { return v; }); }));
  }
  for (auto& f : fromPool) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), items);
  }
}

TEST(ConcurrentMapTest, AnExceptionArrivesAfterEveryIteration) {
  std::vector<int> items(16, 0);
  std::atomic<int> ran{0};
  EXPECT_THROW(concurrentMap(items,
                             [&](const int&) {
                               // Exactly one iteration throws, whichever raises the count to 3.
                               // The final 16 shows that the others still ran before the exception
                               // reached the caller.
                               if (++ran == 3) throw std::runtime_error("third");
                               return 0;
                             }),
               std::runtime_error);
  EXPECT_EQ(ran, 16);
}

// getaddrinfo's own order for `name` in one family.
std::vector<std::string> lookupOrder(const char* name, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Fixing one socket type and protocol gives one entry per address; without them getaddrinfo
  // repeats an address for each socket type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  std::vector<std::string> texts;
  if (::getaddrinfo(name, "53", &hints, &list) != 0) return texts;
  for (auto* e = list; e; e = e->ai_next) {
    if (auto v6 = IPv6Address::fromAddrInfo(*e)) texts.push_back(v6->text());
    if (auto v4 = IPv4Address::fromAddrInfo(*e)) texts.push_back(v4->text());
  }
  ::freeaddrinfo(list);
  return texts;
}

TEST(DNSResolverSystemTest, ResolvesThroughTheHostsFile) {
  // Without the needed namespaces the test is skipped with the reason. The DISABLED_ prefix keeps
  // the inner test out of ordinary runs, so it has to be started by name from here.
  if (auto why = testing::whyNoTestNamespace(); !why.empty()) GTEST_SKIP() << why;
  EXPECT_TRUE(testing::passesInPrivateNetworkAndMounts("DNSResolverSystemTest.DISABLED_Inside"));
}

TEST(DNSResolverSystemTest, DISABLED_Inside) {
  ASSERT_TRUE(insideTestNamespace());
  std::string log;
  // Leaves the hosts file as the sole source of host names, so missing.test fails without a server
  // being asked.
  ASSERT_TRUE(testing::bindOverFile("hosts: files\n", "/etc/nsswitch.conf", &log)) << log;
  ASSERT_TRUE(
      testing::bindOverFile("127.0.0.1 localhost\n"
                            "fd00::1 dual.test\n"
                            "10.1.0.1 dual.test\n"
                            "fd00::2 dual.test\n"
                            "10.1.0.2 dual.test\n"
                            "2001:db8::1 six.test\n"
                            "fd00::7 six.test\n"
                            "fe80::7 six.test\n",
                            "/etc/hosts", &log))
      << log;
  ASSERT_TRUE(testing::run({"ip", "link", "set", "lo", "up"}, &log)) << log;

  // getaddrinfo sorts its answers, so the expected order is taken from it at run time and not from
  // the lines of the file.
  auto expectedFour = lookupOrder("dual.test", AF_INET);
  ASSERT_EQ(expectedFour.size(), 2u);
  auto expectedSix = lookupOrder("six.test", AF_INET6);
  ASSERT_EQ(expectedSix.size(), 3u);
  auto results = DNSResolver::resolveSync({at("dual.test:53"), at("six.test:853"), std::nullopt,
                                           at("missing.test:53"), at("192.0.2.1:53")});
  ASSERT_EQ(results.size(), 5u);
  // dual.test has two addresses of each family, and the first IPv4 one is expected. six.test has
  // only IPv6 addresses, and there it is the last one.
  EXPECT_EQ(results[0]->value(), Endpoint(*IPv4Address::fromText(expectedFour.front()), 53));
  EXPECT_EQ(results[1]->value(), Endpoint(*IPv6Address::fromText(expectedSix.back()), 853));
  EXPECT_FALSE(results[2]);
  ASSERT_FALSE(results[3]->has_value());
  EXPECT_EQ(results[3]->error().errorCode(), EAI_NONAME);
  EXPECT_EQ(results[3]->error().address(), "missing.test");
  EXPECT_EQ(results[3]->error().errorDescription(), ::gai_strerror(EAI_NONAME));
  EXPECT_EQ(results[4]->value(), at("192.0.2.1:53"));
}

}  // namespace
}  // namespace zyvra::network_kit
