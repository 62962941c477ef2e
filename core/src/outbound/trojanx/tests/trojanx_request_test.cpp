/*
 * Checks how a trojanx request becomes the header that opens a connection. A request kind
 * (connect, datagram relay or mux) is turned into parameters, with the router name rewritten
 * according to whether a source name is present, and then framed and sent in a single write. The
 * helpers that rewrite names and read number suffixes are also tested alone, because their results
 * decide the route. Bad input has to fail before anything reaches the stream.
 */
#include "outbound/trojanx/trojanx_request.hpp"

#include <gtest/gtest.h>

#include "trojanx_test_support.hpp"

namespace tarvonic::outbound::trojanx {
namespace {

using testing::tx::bytes_of;
using testing::tx::concat;
using testing::tx::hex;
using testing::tx::run_task;
using testing::tx::ScriptedStream;

// The smallest request the tests need: a password and a router name that passes the prefix check.
// Fields left unset must not appear in the encoded header.
TrojanxRequest base_request() {
  TrojanxRequest r;
  r.password = "pw";
  r.router_name = "smart_1";
  return r;
}

// Counts 0, 1, 2 and so on, so that a swapped or shifted byte shows in the golden header.
SessionId uuid() {
  SessionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

// Builds the expected frame by hand rather than with the frame encoder, so the tag and the
// big-endian length are checked independently. The length has two bytes, so this holds for
// parameters of up to 65535 bytes.
Bytes frame(const Bytes& params) {
  return concat({bytes_of("foliv"),
                 {static_cast<std::uint8_t>(params.size() >> 8),
                  static_cast<std::uint8_t>(params.size() & 0xff)},
                 params});
}

TEST(TrojanxRequestTest, EncodesGoldenHeaders) {
  const Address domain("example.com", 443);
  const Address v6(SocketAddr(boost::asio::ip::make_address("::1"), 80));
  const Address v4(SocketAddr(boost::asio::ip::make_address("1.2.3.4"), 80));

  TrojanxRequest with_uuid = base_request();
  with_uuid.session_uuid = uuid();
  with_uuid.client_version = "1.2";

  TrojanxRequest sourced = base_request();
  sourced.source_name = "Tokyo_4";
  sourced.outbound_addr = boost::asio::ip::make_address_v4("10.1.2.3");

  TrojanxRequest line = base_request();
  line.router_name = "line_2";
  line.source_name = "";  // empty counts as none

  struct Case {
    const char* name;
    TrojanxRequestKind kind;
    Bytes params;
  };
  // The kinds fill the fields differently. Connect sends its client version as field 12 (62), but
  // mux puts it in field 1 (0A), where connect has the password, and leaves that field out when
  // the version is empty. The datagram relay names no target: it sends type 1 with four zero bytes
  // and no port.
  const Case cases[] = {
      {"domain, smart route, no source", request_kind::Connect{base_request(), domain},
       hex("0A 02 70 77 10 01 18 03 22 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D 28 BB 03"
           "3A 07 73 6D 61 72 74 5F 31")},
      {"client version and session id", request_kind::Connect{with_uuid, v4},
       hex("0A 02 70 77 10 01 18 01 22 04 01 02 03 04 28 50 3A 07 73 6D 61 72 74 5F 31"
           "62 03 31 2E 32 6A 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F")},
      {"source name rewrites smart to line, outbound address", request_kind::Connect{sourced, v4},
       hex("0A 02 70 77 10 01 18 01 22 04 01 02 03 04 28 50 32 07 54 6F 6B 79 6F 5F 34"
           "3A 06 6C 69 6E 65 5F 31 AA 01 04 0A 01 02 03")},
      {"line without source becomes smart", request_kind::Connect{line, v4},
       hex("0A 02 70 77 10 01 18 01 22 04 01 02 03 04 28 50 3A 07 73 6D 61 72 74 5F 32")},
      {"ipv6 target is sent as type 1", request_kind::Connect{base_request(), v6},
       hex("0A 02 70 77 10 01 18 01 22 10 00000000000000000000000000000001 28 50"
           "3A 07 73 6D 61 72 74 5F 31")},
      {"datagram relay", request_kind::Datagram{base_request()},
       hex("0A 02 70 77 10 03 18 01 22 04 00 00 00 00 3A 07 73 6D 61 72 74 5F 31")},
      {"mux without client version", request_kind::Mux{""},
       hex("10 7F 18 03 22 08 4D 55 58 5F 43 4F 4E 4E")},
      {"mux with client version", request_kind::Mux{"1.2"},
       hex("0A 03 31 2E 32 10 7F 18 03 22 08 4D 55 58 5F 43 4F 4E 4E")},
  };
  for (const auto& c : cases) {
    auto header = encode_request_header(c.kind);
    ASSERT_TRUE(header) << c.name << ": " << header.error().text();
    EXPECT_EQ(*header, frame(c.params)) << c.name;
  }
}

TEST(TrojanxRequestTest, RewritesRouterNames) {
  struct Case {
    const char* router;
    std::optional<std::string> source;
    const char* route;
    std::optional<std::string> sent_source;
  };
  // A source turns "smart" into "line", and its absence turns "line" into "smart"; a name already
  // in the right form is left alone. All occurrences are replaced, so "smart_smart" becomes
  // "line_line". An empty source counts as absent and is not passed on.
  const Case cases[] = {
      {"smart_3", "hk_2", "line_3", "hk_2"},
      {"smart_3", std::nullopt, "smart_3", std::nullopt},
      {"smart_smart", "x", "line_line", "x"},
      {"line_3", std::nullopt, "smart_3", std::nullopt},
      {"line_3", "", "smart_3", std::nullopt},
      {"line_3", "hk", "line_3", "hk"},
      {"smart", std::nullopt, "smart", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = rewrite_router_name(c.router, c.source);
    ASSERT_TRUE(r) << c.router;
    EXPECT_EQ(r->route_name, c.route) << c.router;
    EXPECT_EQ(r->source_name, c.sent_source) << c.router;
  }
  // The prefix is case-sensitive and must be complete, and an empty name has none, so these are
  // refused and not sent as they are.
  for (const char* bad : {"", "Smart_1", "lin", "hk_1"}) {
    auto r = rewrite_router_name(bad, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(),
              "not implemented: trojanx router_name must be starts with 'smart' or 'line'");
  }
}

TEST(TrojanxRequestTest, ParsesRouteSuffix) {
  struct Case {
    const char* text;
    std::uint32_t value;
  };
  // The number is the piece between the first underscore and the next one or the end, so "hk_12_b"
  // gives 12 and "hk__3" has an empty piece. A leading plus is accepted. Anything that is not a
  // number, or is above 4294967295, gives 0 rather than an error.
  const Case cases[] = {
      {"hk_12", 12},
      {"hk_12_b", 12},
      {"hk_x", 0},
      {"hk", 0},
      {"hk_+7", 7},
      {"hk_+", 0},
      {"hk_", 0},
      {"hk__3", 0},
      {"hk_4294967295", 4294967295u},
      {"hk_4294967296", 0},
      {"hk_-1", 0},
      {"_5", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_route_suffix(c.text), c.value) << c.text;
}

TEST(TrojanxRequestTest, WritesTheHeaderInOneWrite) {
  ScriptedStream stream;
  auto r = run_task(
      send_request_header(request_kind::Connect{base_request(), Address("a.b", 443)}, stream));
  ASSERT_TRUE(r) << r.error().text();
  // Tag, length and parameters must leave together, not as separate small writes.
  EXPECT_EQ(stream.writes, 1);
  EXPECT_EQ(stream.written,
            *encode_request_header(request_kind::Connect{base_request(), Address("a.b", 443)}));
}

TEST(TrojanxRequestTest, FailsWithoutWritingOnBadInputOrZeroWrite) {
  ScriptedStream zero;
  // A write that takes no bytes must end in an error; retrying it would never make progress.
  zero.accept_writes = false;
  auto z = run_task(send_request_header(request_kind::Datagram{base_request()}, zero));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind(), ErrorKind::WriteZero);

  TrojanxRequest bad = base_request();
  bad.router_name = "auto";
  ScriptedStream untouched;
  auto b = run_task(send_request_header(request_kind::Datagram{bad}, untouched));
  ASSERT_FALSE(b);
  // The name is checked while encoding, so the failure comes before the first write and no partial
  // header is sent.
  EXPECT_EQ(untouched.writes, 0);
}

}  // namespace
}  // namespace tarvonic::outbound::trojanx
