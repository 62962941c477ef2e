/*
 * Checks the records by their text: a document is decoded, encoded again and compared with the
 * exact expected string, so key order and omitted keys count as much as values. Failures are
 * turned into strings too, which lets one table hold good and bad inputs for different record
 * types. Two smaller tests cover what the table can't show: the text of records made in code, and
 * the decoded fields and error message themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "Records/pick_up_point_model.hpp"
#include "Records/proxies_model.hpp"
#include "Records/user_info_model.hpp"

namespace zyvra::records {
namespace {

using Kind = CodingError::Kind;

// The outcome of decoding a document and encoding the record again: the new document's text, or
// "!", the failure's kind and its key path written as "a.b[1].c".
using Outcome = std::string;

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added kind. The "?" after it covers a value that matches no case.
std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::KeyNotFound:
      return "key-not-found";
    case Kind::ValueNotFound:
      return "value-not-found";
    case Kind::TypeMismatch:
      return "type-mismatch";
  }
  return "?";
}

// Index steps arrive with their brackets, so they get no dot before them: "proxies", "[1]", "port"
// becomes "proxies[1].port". The first step gets no dot either, and an empty path, meaning the
// document's root, gives an empty string.
std::string join(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& step : path) {
    if (!out.empty() && !step.starts_with('[')) out += '.';
    out += step;
  }
  return out;
}

// Only CodingError becomes an outcome; an exception of another type leaves the function and fails
// the test. The "!" keeps a failure from being mistaken for a document, since the encoded text of
// a record begins with "{".
template <class R>
Outcome round_trip(std::string_view text) {
  try {
    return toDocument(fromDocument<R>(Document::parse(text))).dump();
  } catch (const CodingError& e) {
    return "!" + kind_name(e.kind()) + " " + join(e.codingPath());
  }
}

// The views point at string literals, which outlive the table. The expected outcome owns its text
// because ok and fails build it at run time.
struct Case {
  std::string_view name;
  Outcome (*code)(std::string_view);
  std::string_view input;
  Outcome expected;
};

// The text has to be written as the encoder writes it, without spaces or line breaks, though the
// inputs may contain both.
Outcome ok(std::string_view text) { return std::string(text); }
// Builds the same string as the catch branch of round_trip, so the two must change together. For a
// failure at the root the path is empty and both end in a space: "!type-mismatch ".
Outcome fails(Kind kind, std::string_view path) {
  return "!" + kind_name(kind) + " " + std::string(path);
}

// Each pointer fixes the record type while keeping one signature, which is what lets a single
// table mix the three records.
constexpr auto pick = &round_trip<PickUpPointModel>;
constexpr auto proxies = &round_trip<ProxiesModel>;
constexpr auto user = &round_trip<UserInfoModel>;

// The key-order cases list their keys in another order than the table, so they pass only if the
// encoder follows the table and not the input. The spelling cases use field names as keys and
// expect them to be dropped: a dns map with only such keys comes back as "dns":{}, because the map
// itself was present.
TEST(RecordsTest, DecodeThenEncode) {
  const Case cases[] = {
      // Pick-up point and its multiplexing settings.
      {"empty point", pick, "{}", ok("{}")},
      {"key spellings only", pick,
       R"({"router-id":"r1","routerId":"x","skipCertVerify":true,"routerLevel":"2",
           "isDefault":true})",
       ok(R"({"router-id":"r1"})")},
      {"port as text", pick, R"({"port":"443"})", ok(R"({"port":"443"})")},
      {"port as number", pick, R"({"port":443})", fails(Kind::TypeMismatch, "port")},
      {"udp as text", pick, R"({"udp":"true"})", fails(Kind::TypeMismatch, "udp")},
      {"alpn element not text", pick, R"({"alpn":["h2",1]})", fails(Kind::TypeMismatch, "alpn[1]")},
      {"alpn null element", pick, R"({"alpn":["h2",null]})", fails(Kind::ValueNotFound, "alpn[1]")},
      {"empty smux", pick, R"({"smux":{}})", ok(R"({"smux":{}})")},
      {"null smux", pick, R"({"smux":null,"name":"a"})", ok(R"({"name":"a"})")},
      {"concurrency as number", pick, R"({"smux":{"concurrency":8}})",
       fails(Kind::TypeMismatch, "smux.concurrency")},
      {"idleTimeout and unknown smux key", pick,
       R"({"smux":{"smux-session-lifetime":5,"idleTimeout":30,"enable":true}})",
       ok(R"({"smux":{"idleTimeout":30,"enable":true}})")},
      {"idleTimeout as real", pick, R"({"smux":{"idleTimeout":30.0}})",
       fails(Kind::TypeMismatch, "smux.idleTimeout")},
      {"point key order", pick,
       R"({"is-default":true,"router-level":"1","smux":{"concurrency":"4"},"pingPort":"9",
           "port":"443","skip-cert-verify":false,"server":"s","sni":"n","name":"p","alpn":["h2"],
           "udp":true,"source":"src","password":"pw","type":"trojanx","router-id":"r",
           "extra":1})",
       ok(R"({"router-id":"r","type":"trojanx","password":"pw","source":"src","udp":true,)"
          R"("alpn":["h2"],"name":"p","sni":"n","server":"s","skip-cert-verify":false,)"
          R"("port":"443","pingPort":"9","smux":{"concurrency":"4"},"router-level":"1",)"
          R"("is-default":true})")},
      {"point not a map", pick, "[]", fails(Kind::TypeMismatch, "")},

      // Whole configuration.
      {"empty configuration", proxies, "{}", ok("{}")},
      {"tun with one key", proxies, R"({"tun":{"enable":true}})",
       fails(Kind::KeyNotFound, "tun.dns-hijack")},
      {"tun with a null", proxies,
       R"({"tun":{"dns-hijack":true,"auto-detect-interface":null,"auto-route":true,
           "enable":false}})",
       fails(Kind::ValueNotFound, "tun.auto-detect-interface")},
      {"null tun", proxies, R"({"tun":null})", ok("{}")},
      {"tun in key order", proxies,
       R"({"tun":{"enable":true,"auto-route":false,"auto-detect-interface":true,
           "dns-hijack":false}})",
       ok(R"({"tun":{"dns-hijack":false,"auto-detect-interface":true,"auto-route":false,)"
          R"("enable":true}})")},
      {"mixed-port as text", proxies, R"({"mixed-port":"7890"})",
       fails(Kind::TypeMismatch, "mixed-port")},
      {"mixed-port as number", proxies, R"({"mixed-port":7890})", ok(R"({"mixed-port":7890})")},
      {"socks-port beyond 64 bits", proxies, R"({"socks-port":18446744073709551615})",
       fails(Kind::TypeMismatch, "socks-port")},
      {"empty proxies", proxies, R"({"proxies":[]})", ok(R"({"proxies":[]})")},
      {"second proxy with a numeric port", proxies, R"({"proxies":[{"port":"1"},{"port":2}]})",
       fails(Kind::TypeMismatch, "proxies[1].port")},
      {"dns not a map", proxies, R"({"dns":"8.8.8.8"})", fails(Kind::TypeMismatch, "dns")},
      {"field-name spellings", proxies,
       R"({"mixedport":1,"socksport":2,"loglevel":"a","externalcontroller":"b",
           "clientversion":"c","interfaceName":"d",
           "dns":{"fakeiprange":"e","enhancedmode":"f","defaultnameserver":["g"]},
           "tun":{"dnsHijack":false,"autoRoute":false,"autoDetectInterface":true,
                  "dns-hijack":true,"auto-detect-interface":false,"auto-route":true,
                  "enable":false}})",
       ok(R"({"dns":{},"tun":{"dns-hijack":true,"auto-detect-interface":false,)"
          R"("auto-route":true,"enable":false}})")},
      {"configuration key order", proxies,
       R"({"interface-name":"eth0","securityDns":["1.1.1.1"],
           "speedTestConfig":{"uploadFileSize":3,"pingTimes":2,"downloadFileSize":1},
           "tun":{"dns-hijack":true,"auto-detect-interface":false,"auto-route":true,
                  "enable":false},
           "client-version":"1.0","rules":["MATCH,proxy"],"secret":"s",
           "external-controller":"127.0.0.1:9090","log-level":"info","mixed-port":7890,
           "mode":"rule","socks-port":7891,
           "dns":{"fake-ip-range":"198.18.0.1/16","nameserver":["a"],"enhanced-mode":"fake-ip",
                  "listen":"0.0.0.0:53","enable":true,"default-nameserver":["b"]},
           "proxies":[{"name":"p"}]})",
       ok(R"({"proxies":[{"name":"p"}],"dns":{"default-nameserver":["b"],"enable":true,)"
          R"("listen":"0.0.0.0:53","enhanced-mode":"fake-ip","nameserver":["a"],)"
          R"("fake-ip-range":"198.18.0.1/16"},"socks-port":7891,"mode":"rule",)"
          R"("mixed-port":7890,"log-level":"info","external-controller":"127.0.0.1:9090",)"
          R"("secret":"s","rules":["MATCH,proxy"],"client-version":"1.0",)"
          R"("tun":{"dns-hijack":true,"auto-detect-interface":false,"auto-route":true,)"
          R"("enable":false},"speedTestConfig":{"downloadFileSize":1,"pingTimes":2,)"
          R"("uploadFileSize":3},"securityDns":["1.1.1.1"],"interface-name":"eth0"})")},

      // Account record.
      {"empty account", user, "{}", fails(Kind::KeyNotFound, "isToB")},
      {"null isToB", user, R"({"isToB":null})", fails(Kind::ValueNotFound, "isToB")},
      {"isToB as number", user, R"({"isToB":0})", fails(Kind::TypeMismatch, "isToB")},
      {"only isToB", user, R"({"isToB":false,"unknown":"x"})", ok(R"({"isToB":false})")},
      {"companyID as text", user, R"({"isToB":false,"companyID":"12"})",
       fails(Kind::TypeMismatch, "companyID")},
      {"account key order", user,
       R"({"deviceId":"d","uuid":"u","token":"t","routerName":"r","queryPlatform":"q",
           "pwdIsNull":true,"platform":"p","pickUpDomain":"pd","modifyAt":5,"groupName":"g",
           "groupID":4,"isToB":true,"expiresAt":3,"email":"e","companyName":"c",
           "companyID":2,"clientUserId":1})",
       ok(R"({"clientUserId":1,"companyID":2,"companyName":"c","email":"e","expiresAt":3,)"
          R"("isToB":true,"groupID":4,"groupName":"g","modifyAt":5,"pickUpDomain":"pd",)"
          R"("platform":"p","pwdIsNull":true,"queryPlatform":"q","routerName":"r",)"
          R"("token":"t","uuid":"u","deviceId":"d"})")},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message, as the cases share one assertion line.
    SCOPED_TRACE(c.name);
    // A non-fatal check, so one wrong case doesn't hide the results of those after it.
    EXPECT_EQ(c.code(c.input), c.expected);
  }
}

// Records made in code write only what holds a value without being set. ProxiesModel gives {}
// despite the defaults in ProxiesTun, because its tun is an empty optional until one is assigned.
TEST(RecordsTest, NewRecordsEncode) {
  EXPECT_EQ(toDocument(PickUpPointModel{}).dump(), "{}");
  EXPECT_EQ(toDocument(ProxiesModel{}).dump(), "{}");
  EXPECT_EQ(
      toDocument(ProxiesTun{}).dump(),
      R"({"dns-hijack":true,"auto-detect-interface":false,"auto-route":true,"enable":false})");
  EXPECT_EQ(toDocument(UserInfoModel{}).dump(), R"({"isToB":false})");
}

TEST(RecordsTest, DecodedFieldsAndFailureText) {
  const auto point = fromDocument<PickUpPointModel>(
      Document::parse(R"({"router-id":"r1","smux":{},"alpn":["h2","http/1.1"]})"));
  // Comparing the optional directly also covers the empty case: an empty optional is unequal to
  // any text, so nothing has to be dereferenced.
  EXPECT_EQ(point.routerId, "r1");
  // Has to be fatal, since the next line dereferences the optional.
  ASSERT_TRUE(point.smux.has_value());
  EXPECT_EQ(*point.smux, SmuxModel{});
  EXPECT_EQ(point.alpn, (std::vector<std::string>{"h2", "http/1.1"}));

  try {
    // The first proxy is an empty map and decodes without error, so the path must name index 1,
    // counted from zero.
    fromDocument<ProxiesModel>(Document::parse(R"({"proxies":[{},{"udp":1}]})"));
    // Reached only if no exception was thrown; without it the test would pass when the bad value
    // is accepted.
    FAIL() << "decoded a numeric udp";
  } catch (const CodingError& e) {
    // Pins the message word for word, including the quoted path and both type names, which the
    // table's outcomes leave out.
    EXPECT_STREQ(e.what(), "type mismatch at \"proxies[1].udp\": expected boolean, found integer");
  }
}

}  // namespace
}  // namespace zyvra::records
