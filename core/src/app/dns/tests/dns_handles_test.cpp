/*
 * Tests the hosts table alone and then the handle chain as DnsCore builds it, with and without a
 * fake-IP pool. A fake upstream stands in for the name server and counts what it is sent, which
 * shows whether a question was answered locally. Further cases cover links without a successor and
 * check that immediate answers equal the awaited ones.
 */
#include <gtest/gtest.h>

#include "app/dns/dns_core.hpp"
#include "dns_test_support.hpp"

namespace tarvonic::app::dns {
namespace {

using tarvonic::dns::DnsClass;
using tarvonic::dns::Message;
using tarvonic::dns::Name;
using tarvonic::dns::RecordType;
using tarvonic::testing::FakeUpstream;
using tarvonic::testing::run_coro;

// Covers a comment line, a trailing comment, a name on two lines, and a line with two names.
// localhost has both address families, two.example only IPv4 and six.example only IPv6.
constexpr std::string_view kHosts =
    "# comment\n"
    "127.0.0.1 localhost\n"
    "10.1.1.1 two.example  # inline comment\n"
    "10.1.1.2 two.example\n"
    "::1 localhost six.example\n";

// Sets the authentic-data bit on purpose, so that the tests can see local answers clear it.
Message question(std::string_view name, RecordType type, DnsClass cls = DnsClass::IN) {
  Message m;
  m.header.id = 4242;
  m.header.recursion_desired = true;
  m.header.authentic_data = true;
  m.queries.push_back({Name::from_text(name).value(), type, cls});
  return m;
}

struct Chain {
  std::shared_ptr<FakeUpstream> upstream = std::make_shared<FakeUpstream>();
  // Stays null without fake-IP mode, and DnsCore::create then leaves that link out.
  std::shared_ptr<fakeip::SharedFakeIpPool> pool;
  HandlePtr root;

  explicit Chain(bool fake_ip) {
    if (fake_ip) {
      // The address stored here does not matter: the fake-IP link only asks whether the search
      // finds something.
      auto filter = std::make_shared<tarvonic::dns::DomainTrie>();
      (void)filter->insert("example.com", boost::asio::ip::make_address("127.0.0.1"));
      pool = std::make_shared<fakeip::SharedFakeIpPool>(
          fakeip::FakeIpPool::create(2048, filter, *net::parse_ipv4_net("198.18.0.0/16"), false)
              .value());
    }
    root = DnsCore::create(tarvonic::dns::ResolverHolder(upstream),
                           std::make_shared<HostsTable>(HostsTable::parse(kHosts)), pool);
  }
  Result<Message> ask(const Message& m) { return run_coro(root->handle(m)); }
};

TEST(HostsTableTest, ParsesNamesInFileOrder) {
  auto t = HostsTable::parse(kHosts);
  // The other case and the final dot must still find the entry written as "two.example".
  const auto* two = t.find(Name::from_text("TWO.example.").value());
  ASSERT_NE(two, nullptr);
  ASSERT_EQ(two->a.size(), 2u);
  EXPECT_EQ(two->a[0].a_addr()->to_string(), "10.1.1.1");
  EXPECT_EQ(two->a[0].ttl, 86400u);
  EXPECT_EQ(t.find(Name::from_text("six.example").value())->aaaa.size(), 1u);
  EXPECT_EQ(t.find(Name::from_text("missing.example").value()), nullptr);
  // As the resolver answers: IPv4 first, IPv6 only for names without IPv4.
  auto addrs = [&](std::string_view host) {
    std::vector<std::string> out;
    for (const auto& a : t.addresses(host)) out.push_back(a.to_string());
    return out;
  };
  EXPECT_EQ(addrs("Two.example"), (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
  EXPECT_EQ(addrs("six.example"), std::vector<std::string>{"::1"});
  // localhost also has ::1, which is left out because an IPv4 address exists.
  EXPECT_EQ(addrs("localhost"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(addrs("missing.example").empty());
  // The empty label makes this an invalid name, which gives an empty list just like an unknown
  // one.
  EXPECT_TRUE(addrs("bad..name").empty());
  EXPECT_EQ(HostsTable::read_file("/nonexistent/hosts").size(), 0u);
}

TEST(DnsChainTest, HostsAnswersInBothModes) {
  // The hosts link stands before the fake-IP link, so both modes must give the same answers.
  for (bool fake_ip : {false, true}) {
    Chain chain(fake_ip);
    for (std::string_view name : {"localhost.", "LOCALHOST."}) {
      auto r = chain.ask(question(name, RecordType::A));
      ASSERT_TRUE(r) << name;
      ASSERT_EQ(r->answers.size(), 1u);
      EXPECT_EQ(r->answers[0].a_addr()->to_string(), "127.0.0.1");
      EXPECT_EQ(r->answers[0].ttl, 86400u);
      EXPECT_EQ(r->header.id, 4242);
      EXPECT_TRUE(r->header.response && r->header.authoritative && r->header.recursion_desired &&
                  r->header.recursion_available);
      // The question asked for AD; the core vouches for no signature.
      EXPECT_FALSE(r->header.authentic_data);
    }
    auto two = chain.ask(question("two.example.", RecordType::A));
    ASSERT_TRUE(two);
    // The file lists two addresses for this name, but the chain returns only the first, whereas
    // addresses() gives both.
    ASSERT_EQ(two->answers.size(), 1u);
    EXPECT_EQ(two->answers[0].a_addr()->to_string(), "10.1.1.1");
    auto six = chain.ask(question("six.example.", RecordType::AAAA));
    ASSERT_TRUE(six);
    EXPECT_EQ(six->answers.at(0).aaaa_addr()->to_string(), "::1");
    // None of the questions above may have reached the name server.
    EXPECT_EQ(chain.upstream->sent, 0);
  }
}

// Without a pool, a name missing from the hosts file goes straight to the name server link. That
// link answers AAAA itself, so the upstream count stays at 0 until the A question raises it to 1.
TEST(DnsChainTest, NormalModeAnswersAaaaEmptyAndForwardsTheRest) {
  Chain chain(false);
  auto aaaa = chain.ask(question("other.example.", RecordType::AAAA));
  ASSERT_TRUE(aaaa);
  EXPECT_TRUE(aaaa->answers.empty());
  EXPECT_EQ(aaaa->header.rcode, tarvonic::dns::ResponseCode::NoError);
  EXPECT_TRUE(aaaa->header.authoritative);
  EXPECT_FALSE(aaaa->header.authentic_data);
  EXPECT_EQ(chain.upstream->sent, 0);
  auto a = chain.ask(question("other.example.", RecordType::A));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->answers.at(0).a_addr()->to_string(), "192.0.2.53");
  EXPECT_EQ(chain.upstream->sent, 1);
  // An upstream error has to come through the chain unchanged.
  auto down = chain.ask(question("fail.example.", RecordType::A));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "upstream down");
}

TEST(DnsChainTest, FakeIpAnswers) {
  Chain chain(true);
  auto first = chain.ask(question("other.example.", RecordType::A));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->answers.size(), 1u);
  EXPECT_EQ(first->answers[0].a_addr()->to_string(), "198.18.0.2");
  EXPECT_EQ(first->answers[0].ttl, 1u);
  EXPECT_EQ(first->answers[0].name.to_text(), "other.example.");
  EXPECT_FALSE(first->header.authentic_data);
  EXPECT_FALSE(first->header.authoritative);
  // Letter case is kept: a different host for the pool.
  auto upper = chain.ask(question("Other.example.", RecordType::A));
  EXPECT_EQ(upper->answers.at(0).a_addr()->to_string(), "198.18.0.3");
  // Class is not looked at; the record is IN.
  auto chaos = chain.ask(question("chaos.example.", RecordType::A, DnsClass::CH));
  ASSERT_TRUE(chaos);
  EXPECT_EQ(chaos->answers.at(0).dns_class, DnsClass::IN);
  auto root = chain.ask(question(".", RecordType::A));
  ASSERT_TRUE(root);
  // The root's "." loses its dot before the lookup, so the pool holds its address under the empty
  // host name.
  auto paired = chain.pool->with([](fakeip::FakeIpPool& p) { return p.store().get_by_host(""); });
  EXPECT_EQ(paired, root->answers.at(0).a_addr());

  // other.example already has a fake IPv4 address, yet these types must still come back empty and
  // not reach the upstream.
  for (auto type : {RecordType::AAAA, RecordType::HTTPS, RecordType::SVCB}) {
    auto r = chain.ask(question("other.example.", type));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->answers.empty());
    EXPECT_TRUE(r->header.authoritative);
    EXPECT_FALSE(r->header.authentic_data);
  }
  EXPECT_EQ(chain.upstream->sent, 0);
  auto mx = chain.ask(question("other.example.", RecordType::MX));
  ASSERT_TRUE(mx);
  EXPECT_EQ(mx->answers.at(0).type, RecordType::MX);
  auto filtered = chain.ask(question("example.com.", RecordType::A));
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->answers.at(0).a_addr()->to_string(), "192.0.2.53");
  // The two are the MX question, a type the fake-IP link does not handle, and the A question for
  // the filtered name.
  EXPECT_EQ(chain.upstream->sent, 2);
}

// Pins the error texts, which differ by link: without a successor the hosts link reports a missing
// handle, the fake-IP link "resolve empty" and the trace link a missing server handle.
TEST(DnsChainTest, ErrorsOfTheChainAndLoneHandles) {
  Chain chain(true);
  Message empty;
  auto r = chain.ask(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "resolve empty");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);

  // With a null hosts table the A question must pass through the hosts link and fail only at the
  // empty resolver.
  auto system = DnsCore::create(tarvonic::dns::ResolverHolder(), nullptr, nullptr);
  auto s = run_coro(system->handle(question("other.example.", RecordType::A)));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "system resolver couldn't support send dns request");

  // MX is a type neither the hosts nor the fake-IP link answers itself, so each one has to turn to
  // its null successor.
  HostsHandle hosts(nullptr, nullptr);
  EXPECT_EQ(run_coro(hosts.handle(question("x.", RecordType::MX))).error().text(),
            "couldn't find any handle to process dns message");
  FakeIpHandle fake(chain.pool, nullptr);
  EXPECT_EQ(run_coro(fake.handle(question("x.", RecordType::MX))).error().text(), "resolve empty");
  TraceHandle trace(nullptr);
  EXPECT_EQ(run_coro(trace.handle(question("x.", RecordType::MX))).error().text(),
            "couldn't find any server handle");
  // Wrapped by hand because create adds a trace link only while TRACE is enabled.
  TraceHandle wrapped(chain.root);
  EXPECT_EQ(run_coro(wrapped.handle(question("localhost.", RecordType::A)))->answers.size(), 1u);
}

TEST(DnsChainTest, AnswersThatNeedNoWaitComeAtOnceAndMatchTheChain) {
  struct Case {
    std::string_view name;
    RecordType type;
    bool at_once;
  };
  // Hosts and fake-ip answers need no wait; what goes to the name server does.
  const std::vector<Case> cases = {
      {"localhost.", RecordType::A, true},       {"six.example.", RecordType::AAAA, true},
      {"other.example.", RecordType::A, true},   {"other.example.", RecordType::HTTPS, true},
      {"other.example.", RecordType::MX, false}, {"example.com.", RecordType::A, false},
  };
  // Each chain has a pool of its own. Equal bytes therefore show that both paths assign the same
  // address for the same order of questions, not that one reused the other's pairing.
  Chain at_once(true);
  Chain waited(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + tarvonic::dns::type_name(c.type));
    const Message q = question(c.name, c.type);
    auto now = at_once.root->answer_now(q);
    // The outer optional tells whether an answer came without waiting; the Result inside tells
    // whether it succeeded.
    ASSERT_EQ(now.has_value(), c.at_once);
    if (!now) continue;
    auto later = waited.ask(q);
    ASSERT_TRUE(*now);
    ASSERT_TRUE(later);
    // Comparing the encoded messages covers header, questions and records in one go.
    EXPECT_EQ((*now)->encode().value(), later->encode().value());
  }
  // The MX and filtered questions gave no immediate answer, and asking must not have sent them
  // either.
  EXPECT_EQ(at_once.upstream->sent, 0);
  // A request the chain cannot take fails at once as it fails later.
  auto empty = at_once.root->answer_now(Message{});
  // The optional has a value here, as the failure itself is the immediate answer.
  ASSERT_TRUE(empty);
  ASSERT_FALSE(*empty);
  EXPECT_EQ(empty->error().text(), "resolve empty");
}

}  // namespace
}  // namespace tarvonic::app::dns
