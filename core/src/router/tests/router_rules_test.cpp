/*
 * Checks how rule lines become a rule set, how each kind of rule matches a session, and how the
 * GeoIP database and router reloads behave on success and failure. Small helpers build rule sets,
 * sessions and CIDR rules, and a text rendering of a set lets the tests compare order, kind,
 * payload and target in one string. The matching tests call the rules directly, so they set the
 * resolved address themselves where the router would do so. Tests that alter or remove files work
 * in scratch directories, which leaves the shared fixture untouched.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "router/domain_rule.hpp"
#include "router/geoip.hpp"
#include "router/geoip_rule.hpp"
#include "router/ip_cidr_rule.hpp"
#include "router/router.hpp"
#include "router_test_support.hpp"

// POSIX leaves this declaration to the program. It is passed on below so that the spawned
// generator inherits the environment.
extern char** environ;

namespace tarvonic::router {
namespace {

using testing::geoip_fixture_dir;
using testing::sock;

// Wraps a list in the shared, read-only form that the rule set builder takes.
std::shared_ptr<const std::vector<RuleLine>> lines(std::vector<RuleLine> v) {
  return std::make_shared<const std::vector<RuleLine>>(std::move(v));
}

// Builds against the fixture database. A failure is recorded with its error text and gives a null
// pointer, so callers assert on the result before using it.
std::shared_ptr<const RuleSet> build(std::vector<RuleLine> v) {
  auto set = RuleSet::build(geoip_fixture_dir(), lines(std::move(v)));
  EXPECT_TRUE(set) << set.error().text();
  return set ? *set : nullptr;
}

// Opens the committed database file, with the same contract: a recorded failure and a null pointer
// if it can't be read.
std::shared_ptr<const GeoIpDatabase> fixture_db() {
  auto db = GeoIpDatabase::open(geoip_fixture_dir() / kGeoIpFileName);
  EXPECT_TRUE(db) << db.error().text();
  return db ? *db : nullptr;
}

// A fresh folder under the test's temporary directory.
std::filesystem::path scratch_dir(const std::string& name) {
  // The process id keeps test processes that run at the same time out of each other's folders.
  auto dir = std::filesystem::temp_directory_path() /
             ("tarvonic-router-" + name + "-" + std::to_string(::getpid()));
  // A folder left by an earlier process with the same id is cleared first; remove_all accepts a
  // path that does not exist.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Renders the entries in order, separated by single spaces, such as "DOMAIN(a)->DIRECT
// MATCH()->PROXY". An empty payload or target stays visible as "()" or as nothing after the arrow.
std::string kinds(const RuleSet& set) {
  std::string out;
  for (const auto& e : set.entries) {
    if (!out.empty()) out += ' ';
    out +=
        std::string(e.rule->rule_type()) + "(" + std::string(e.rule->payload()) + ")->" + e.target;
  }
  return out;
}

TEST(RouterBuildTest, CompilesLinesInOrderAndEndsWithMatch) {
  struct Case {
    const char* name;
    std::vector<RuleLine> lines;
    std::string expect;
  };
  const Case cases[] = {
      {"empty list", {}, "MATCH()->DIRECT"},
      {"kinds and families",
       {{"DOMAIN", "example.com", "PROXY", {}},
        {"DOMAIN-SUFFIX", "", "DIRECT", {}},
        {"DOMAIN-KEYWORD", "ample", "PROXY", {}},
        {"IP-CIDR6", "192.168.0.0/16", "DIRECT", {}},
        {"IP-CIDR", "2001:db8::/32", "DIRECT", {}},
        {"SRC-IP-CIDR6", "10.0.0.0/8", "DIRECT", {}},
        {"SRC-IP-CIDR", "fd00::/8", "DIRECT", {}},
        {"GEOIP", "cn", "PROXY", {}}},
       "DOMAIN(example.com)->PROXY DOMAIN-SUFFIX()->DIRECT DOMAIN-KEYWORD(ample)->PROXY "
       "IP-CIDR(192.168.0.0/16)->DIRECT IP-CIDR6(2001:db8::/32)->DIRECT "
       "SRC-IP-CIDR(10.0.0.0/8)->DIRECT SRC-IP-CIDR6(fd00::/8)->DIRECT GEOIP(cn)->PROXY "
       "MATCH()->DIRECT"},
      {"bad lines are skipped without a gap",
       {{"domain", "example.com", "DIRECT", {}},
        {" DOMAIN", "example.com", "DIRECT", {}},
        {"IP-CIDR", "10.0.0.1", "DIRECT", {}},
        {"IP-CIDR6", "2001:db8::/129", "DIRECT", {}},
        {"SRC-IP-CIDR", "300.0.0.0/8", "DIRECT", {}},
        {"IP-CIDR", "10.1.2.3/8", "PROXY", {}}},
       "IP-CIDR(10.1.2.3/8)->PROXY MATCH()->DIRECT"},
      {"a MATCH in the middle suppresses the default",
       {{"DOMAIN", "a", "DIRECT", {}},
        {"MATCH", "ignored", "PROXY", {}},
        {"DOMAIN", "b", "DIRECT", {}}},
       "DOMAIN(a)->DIRECT MATCH()->PROXY DOMAIN(b)->DIRECT"},
      {"a MATCH with an empty target", {{"MATCH", "", "", {}}}, "MATCH()->"},
  };
  for (const auto& c : cases) {
    auto set = build(c.lines);
    // Stops before the null set would be dereferenced.
    ASSERT_TRUE(set) << c.name;
    EXPECT_EQ(kinds(*set), c.expect) << c.name;
    // The set keeps the source lines as given, including those that produced no entry.
    EXPECT_EQ(*set->lines, c.lines) << c.name;
  }
}

TEST(RouterBuildTest, LogsVersionAndSkippedLines) {
  // The info level is needed for the database version line; the skipped lines are logged as
  // warnings.
  testing::in_log_child("warn,tarvonic=info", [](testing::LogCapture& log) {
    auto set = build({{"domain", "example.com", "DIRECT", {}},
                      {" DOMAIN", "example.com", "DIRECT", {}},
                      {"IP-CIDR", "10.0.0.1", "DIRECT", {}},
                      {"SRC-IP-CIDR6", "fd00::/200", "DIRECT", {}},
                      {"DOMAIN", "kept", "DIRECT", {}}});
    ASSERT_TRUE(set);
    // The whole list is compared, so the valid line "kept" must add no message. The first bad kind
    // is quoted with no padding and the second with its leading space, hence the two spaces in the
    // third message.
    EXPECT_EQ(log.messages(kRouterTarget),
              (std::vector<std::string>{
                  "INFO maxminddb version: 2.0, build epoch: 1700000000",
                  "WARN ignore invalid rule type: domain",
                  "WARN ignore invalid rule type:  DOMAIN",
                  "WARN ignore invalid IP-CIDR/IP-CIDR6: 10.0.0.1, parse error: invalid IP address "
                  "syntax",
                  "WARN ignore invalid SRC-IP-CIDR/SRC-IP-CIDR6: fd00::/200, parse error: invalid "
                  "IP address syntax",
              }));
  });
}

TEST(RouterBuildTest, ReadsRuleOptions) {
  // Each line tests one group of options: all valid, several candidates for one field, malformed
  // addresses with an empty name, a source rule, and a no-resolve word with a trailing space.
  auto set = build({
      {"GEOIP", "cn", "PROXY", {"no-resolve", "source=abc", "outbound=10.0.0.1"}},
      {"IP-CIDR",
       "10.0.0.0/8",
       "A",
       {"outbound=1.2.3.4.5", "outbound=5.6.7.8", "source=x", "source=y"}},
      {"IP-CIDR", "10.0.0.0/8", "B", {"outbound=010.0.0.1", "outbound= 1.2.3.4", "source="}},
      {"SRC-IP-CIDR", "10.0.0.0/8", "C", {"NO-RESOLVE", "outbound=256.1.1.1", "outbound=1.2.3"}},
      {"IP-CIDR", "10.0.0.0/8", "D", {"no-resolve "}},
  });
  ASSERT_TRUE(set);
  const auto& e = set->entries;
  // Five lines plus the default MATCH entry. This check is fatal because the entries are indexed
  // below.
  ASSERT_EQ(e.size(), 6u);
  // no_resolve() is not part of the Rule interface, so the concrete type is needed to read it.
  auto* geo = dynamic_cast<const GeoIpRule*>(e[0].rule.get());
  ASSERT_NE(geo, nullptr);
  EXPECT_TRUE(geo->no_resolve());
  EXPECT_FALSE(geo->should_resolve_ip());
  EXPECT_EQ(e[0].source_name, "abc");
  EXPECT_EQ(e[0].outbound_ip, boost::asio::ip::make_address_v4("10.0.0.1"));

  EXPECT_TRUE(e[1].rule->should_resolve_ip());
  // "1.2.3.4.5" has text left after its fourth number and is rejected, which leaves the field
  // empty for the next outbound option. For the source the first option already counts, so "y" is
  // ignored.
  EXPECT_EQ(e[1].outbound_ip, boost::asio::ip::make_address_v4("5.6.7.8"));
  EXPECT_EQ(e[1].source_name, "x");

  EXPECT_FALSE(e[2].outbound_ip);
  // "source=" gives a present but empty name, which differs from no name at all.
  EXPECT_EQ(e[2].source_name, std::optional<std::string>(""));

  // SRC- kinds never resolve, whatever the options say.
  auto* src = dynamic_cast<const IpCidrRule*>(e[3].rule.get());
  ASSERT_NE(src, nullptr);
  EXPECT_TRUE(src->is_source());
  EXPECT_TRUE(src->no_resolve());
  // 256 is above the range of a byte, and "1.2.3" ends after three numbers.
  EXPECT_FALSE(e[3].outbound_ip);
  EXPECT_FALSE(e[3].source_name);

  // Only the exact word counts.
  EXPECT_TRUE(e[4].rule->should_resolve_ip());
}

// A prefix length is required, even for a single host, and must fit the family: at most 32 for
// IPv4 and 128 for IPv6.
TEST(IpNetTest, ParsesCidrWithRequiredPrefix) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The rejected texts also cover an empty prefix, a missing address, an IPv6 zone, a trailing
  // space and a host name.
  const Case cases[] = {
      {"10.0.0.0/8", true},     {"0.0.0.0/0", true},      {"10.1.2.3/32", true},
      {"::/0", true},           {"2001:db8::/128", true}, {"10.0.0.1", false},
      {"10.0.0.0/33", false},   {"10.0.0.0/", false},     {"/8", false},
      {"::1/129", false},       {"fe80::1%1/64", false},  {"10.0.0.0/8 ", false},
      {"example.com/8", false},
  };
  for (const auto& c : cases) {
    auto net = parse_ip_net(c.text);
    EXPECT_EQ(net.has_value(), c.ok) << c.text;
    if (!net) {
      // Every rejected form gives the same text, which is also the part after "parse error: " in
      // the router's warnings.
      EXPECT_EQ(net.error().text(), "invalid IP address syntax") << c.text;
    }
  }
}

// The rule is held by shared pointer because many cases use the same one. matches() is const, so a
// case can't affect the next.
struct MatchCase {
  const char* name;
  std::shared_ptr<const Rule> rule;
  Session session;
  bool expect;
};

// Makes a session with a host name as destination. The optional resolved address stands in for a
// lookup the router would have done earlier; without it the session looks as if nothing was
// resolved.
Session to_domain(const std::string& host, std::optional<std::string> resolved = std::nullopt,
                  const std::string& source = "127.0.0.1") {
  Session s = Session::new_tcp(sock(source, 40000), Address(host, 443), "TUN");
  if (resolved) s.resolved_addr = sock(*resolved, 443);
  return s;
}

// Makes a session with an address as destination. It can carry a resolved address as well, which
// shows whether a rule reads the destination, the resolved address or both.
Session to_ip(const std::string& ip, std::optional<std::string> resolved = std::nullopt,
              const std::string& source = "127.0.0.1") {
  Session s = Session::new_tcp(sock(source, 40000), Address(sock(ip, 443)), "TUN");
  if (resolved) s.resolved_addr = sock(*resolved, 443);
  return s;
}

// Picks the rule class by the parsed family, since IPv4 and IPv6 have separate classes, and keeps
// the original text as the payload.
std::shared_ptr<const Rule> cidr(const char* text, bool no_resolve = false, bool source = false) {
  auto net = parse_ip_net(text);
  EXPECT_TRUE(net) << text;
  if (net->addr.is_v4()) return std::make_shared<IpCidrRule>(*net, text, no_resolve, source);
  return std::make_shared<IpCidr6Rule>(*net, text, no_resolve, source);
}

TEST(RuleMatchTest, EveryKindAgainstSessions) {
  auto db = fixture_db();
  ASSERT_TRUE(db);
  auto domain = std::make_shared<DomainRule>("example.com");
  auto suffix = std::make_shared<DomainSuffixRule>("example.com");
  auto keyword = std::make_shared<DomainKeywordRule>("ample");
  // The three GEOIP rules share one open database and differ in the letter case of the country
  // code or in the no-resolve flag.
  auto geo_cn = std::make_shared<GeoIpRule>("CN", db, false);
  auto geo_cn_lower = std::make_shared<GeoIpRule>("cn", db, false);
  auto geo_cn_nr = std::make_shared<GeoIpRule>("CN", db, true);
  const MatchCase cases[] = {
      {"DOMAIN exact", domain, to_domain("example.com"), true},
      {"DOMAIN keeps case", domain, to_domain("EXAMPLE.com"), false},
      {"DOMAIN trailing dot", domain, to_domain("example.com."), false},
      {"DOMAIN ip destination", domain, to_ip("93.184.216.34"), false},
      {"DOMAIN empty payload, empty host", std::make_shared<DomainRule>(""), to_domain(""), true},
      {"DOMAIN empty payload, other host", std::make_shared<DomainRule>(""), to_domain("a"), false},
      {"DOMAIN-SUFFIX itself", suffix, to_domain("example.com"), true},
      {"DOMAIN-SUFFIX sub", suffix, to_domain("mail.example.com"), true},
      {"DOMAIN-SUFFIX plain text", suffix, to_domain("badexample.com"), true},
      {"DOMAIN-SUFFIX longer tld", suffix, to_domain("example.com.cn"), false},
      {"DOMAIN-SUFFIX empty", std::make_shared<DomainSuffixRule>(""), to_domain("x.y"), true},
      {"DOMAIN-KEYWORD inside", keyword, to_domain("mail.example.org"), true},
      {"DOMAIN-KEYWORD ip destination", keyword, to_ip("8.8.8.8"), false},
      {"DOMAIN-KEYWORD empty", std::make_shared<DomainKeywordRule>(""), to_domain("q"), true},
      {"MATCH", std::make_shared<MatchRule>(), to_ip("8.8.8.8"), true},
      {"IP-CIDR ip destination", cidr("10.0.0.0/8"), to_ip("10.1.2.3"), true},
      {"IP-CIDR outside", cidr("10.0.0.0/8"), to_ip("11.1.2.3"), false},
      {"IP-CIDR host bits ignored", cidr("10.1.2.3/8"), to_ip("10.200.0.1"), true},
      {"IP-CIDR resolved", cidr("10.0.0.0/8"), to_domain("example.com", "10.9.9.9"), true},
      {"IP-CIDR resolved, no-resolve", cidr("10.0.0.0/8", true),
       to_domain("example.com", "10.9.9.9"), false},
      {"IP-CIDR nothing resolved", cidr("10.0.0.0/8"), to_domain("example.com"), false},
      {"IP-CIDR v6 destination uses resolved", cidr("10.0.0.0/8"), to_ip("2001:db8::1", "10.0.0.5"),
       true},
      {"IP-CIDR /0 every v4", cidr("0.0.0.0/0"), to_ip("203.0.113.1"), true},
      {"IP-CIDR /0 no v6", cidr("0.0.0.0/0"), to_ip("2001:db8::1"), false},
      {"IP-CIDR6 destination", cidr("2001:db8::/32"), to_ip("2001:db8::1"), true},
      {"IP-CIDR6 domain", cidr("2001:db8::/32"), to_domain("example.com", "10.0.0.1"), false},
      {"IP-CIDR6 v4 destination", cidr("::/0"), to_ip("10.0.0.1"), false},
      {"SRC-IP-CIDR source", cidr("192.168.0.0/16", true, true),
       to_domain("example.com", std::nullopt, "192.168.1.5"), true},
      {"SRC-IP-CIDR ignores destination", cidr("192.168.0.0/16", true, true),
       to_ip("192.168.1.5", std::nullopt, "10.0.0.1"), false},
      {"SRC-IP-CIDR6 source", cidr("fd00::/8", true, true),
       to_ip("8.8.8.8", std::nullopt, "fd00::7"), true},
      {"SRC-IP-CIDR6 v4 source", cidr("::/0", true, true), to_ip("2001:db8::1"), false},
      {"GEOIP destination", geo_cn, to_ip("1.0.1.1"), true},
      {"GEOIP lower-case payload", geo_cn_lower, to_ip("1.0.1.1"), true},
      {"GEOIP other country", geo_cn, to_ip("203.0.113.5"), false},
      {"GEOIP other country wins over resolved", geo_cn, to_ip("203.0.113.5", "1.0.1.1"), false},
      {"GEOIP not in database, no resolved", geo_cn, to_ip("192.0.2.1"), false},
      {"GEOIP not in database, resolved", geo_cn, to_ip("192.0.2.1", "10.1.1.1"), true},
      {"GEOIP record without country", geo_cn, to_ip("198.51.100.1"), false},
      {"GEOIP domain, resolved", geo_cn, to_domain("example.cn", "10.2.2.2"), true},
      {"GEOIP domain, nothing resolved", geo_cn, to_domain("example.cn"), false},
      {"GEOIP no-resolve still reads resolved", geo_cn_nr, to_domain("example.cn", "10.2.2.2"),
       true},
      {"GEOIP v6 destination", std::make_shared<GeoIpRule>("de", db, false), to_ip("2001:db8::9"),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule->matches(c.session), c.expect) << c.name;
  }
}

// Pins the fixture values that other tests rely on, such as the version and build epoch in the
// expected log line.
TEST(GeoIpTest, ReadsFixtureMetadataAndCodes) {
  auto db = fixture_db();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->binary_format_major_version(), 2);
  EXPECT_EQ(db->binary_format_minor_version(), 0);
  EXPECT_EQ(db->build_epoch(), 1700000000u);
  EXPECT_EQ(db->country_code(boost::asio::ip::make_address("8.8.8.8")), "US");
  // An IPv4-mapped IPv6 address finds the record of the IPv4 range it contains.
  EXPECT_EQ(db->country_code(boost::asio::ip::make_address("::ffff:10.0.0.1")), "CN");
  // An address without a record and, on the next line, a record without a country both give an
  // empty result, so callers can't tell them apart.
  EXPECT_FALSE(db->country_code(boost::asio::ip::make_address("192.0.2.1")));
  EXPECT_FALSE(db->country_code(boost::asio::ip::make_address("198.51.100.9")));
}

// The build opens the database whatever the rules say: the first list has only a MATCH line and
// the second is empty, yet both fail.
TEST(GeoIpTest, MissingOrBrokenDatabaseFailsTheBuild) {
  auto missing = scratch_dir("missing");
  auto set = RuleSet::build(missing, lines({{"MATCH", "", "DIRECT", {}}}));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(set.error().text().starts_with("can't load maxminddb: ")) << set.error().text();
  // The system's own reason must survive in the message, since it tells a missing file from a
  // damaged one.
  EXPECT_NE(set.error().text().find("No such file or directory"), std::string::npos)
      << set.error().text();

  auto broken = scratch_dir("broken");
  {
    // The inner scope closes the stream, so the text is flushed to disk before the build reads the
    // file.
    std::ofstream out(broken / kGeoIpFileName, std::ios::binary);
    out << "this is not a MaxMind DB file, nor has it any metadata marker";
  }
  set = RuleSet::build(broken, lines({}));
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().text().starts_with("can't load maxminddb: ")) << set.error().text();
  std::filesystem::remove_all(missing);
  std::filesystem::remove_all(broken);
}

// Each reload opens the database again, so removing the file makes the next one fail. The rules in
// use must then stay as they were.
TEST(RouterTest, ReloadKeepsOldRulesWhenTheDatabaseIsGone) {
  auto home = scratch_dir("reload");
  // The test removes its database later, so it works on a copy of the fixture.
  std::filesystem::copy_file(geoip_fixture_dir() / kGeoIpFileName, home / kGeoIpFileName);
  auto router = Router::create_at(home, lines({{"DOMAIN", "a", "PROXY", {}}}));
  ASSERT_TRUE(router) << router.error().text();
  ASSERT_TRUE((*router)->update_rules(std::vector<RuleLine>{{"DOMAIN", "b", "OTHER", {}}}));
  // The first reload succeeds and replaces the whole list; nothing of "DOMAIN(a)" remains.
  EXPECT_EQ(kinds(*(*router)->rules()), "DOMAIN(b)->OTHER MATCH()->DIRECT");

  std::filesystem::remove(home / kGeoIpFileName);
  // No new list is passed, so the missing database is the only cause of failure.
  auto failed = (*router)->update_rules(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("can't load maxminddb: "));
  // The same rendering as before the failed call shows that no partly built set was put in place.
  EXPECT_EQ(kinds(*(*router)->rules()), "DOMAIN(b)->OTHER MATCH()->DIRECT");
  std::filesystem::remove_all(home);
}

// An absent list differs from an empty one: building from an empty list still opens the database,
// while this path gives the default MATCH entry without it.
TEST(RouterTest, WithoutRulesListNoDatabaseIsNeeded) {
  // The configuration directory may be unset here: nothing may read it.
  auto router = Router::from_rules(std::nullopt);
  ASSERT_TRUE(router);
  EXPECT_EQ(kinds(*(*router)->rules()), "MATCH()->DIRECT");
  // The default entry is not added to the source lines.
  EXPECT_TRUE((*router)->rules()->lines->empty());
}

// Runs the committed generator and checks that it reproduces the committed fixture.
TEST(GeoIpFixtureTest, GeneratorReproducesFixture) {
  auto dir = scratch_dir("fixture");
  // This string and the next are named variables because argv stores pointers into them, which
  // must stay valid until the child has been spawned.
  const std::string script = (geoip_fixture_dir() / "make_geoip_fixture.pl").string();
  const std::string out = (dir / kGeoIpFileName).string();
  // posix_spawnp takes an array of non-const pointers, hence the casts, and finds its end by the
  // null pointer. The output path is the script's single argument.
  std::vector<char*> argv{const_cast<char*>("perl"), const_cast<char*>(script.c_str()),
                          const_cast<char*>(out.c_str()), nullptr};
  pid_t pid = 0;
  // Returns an error number rather than setting errno, so zero means success. The program is
  // looked up in PATH and no shell is involved.
  ASSERT_EQ(posix_spawnp(&pid, "perl", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  bool exited = false;
  // Polls up to 600 times with a pause of 100 ms, about 60 seconds in all, so a stuck generator
  // can't hang the test run.
  for (int i = 0; i < 600 && !exited; ++i) {
    // With WNOHANG the call returns 0 while the child still runs and its pid once it has ended and
    // been reaped.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
    } else {
      ::usleep(100'000);
    }
  }
  // After the kill, a blocking wait reaps the child so that no zombie process is left.
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "generator did not finish";
  }
  // The exit status has meaning only if the child ended by itself, so WIFEXITED is tested first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "generator failed";
  // Reads in binary mode and through the stream buffer, so whitespace and line endings are kept
  // and the comparison is byte for byte.
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(out), read(geoip_fixture_dir() / kGeoIpFileName));
  // The generated file is also opened and queried, which shows that it is a usable database and
  // not merely equal to the fixture.
  auto db = GeoIpDatabase::open(out);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->country_code(boost::asio::ip::make_address("203.0.113.1")), "JP");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvonic::router
