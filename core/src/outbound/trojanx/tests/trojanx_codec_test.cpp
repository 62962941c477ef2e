/*
 * Pins down the trojanx byte formats with fixed byte strings: the parameter message, the frame
 * around it, and the address and session header used on datagrams. The parameter message uses the
 * protobuf wire format, so values at their defaults are left out and fields this code does not
 * know are kept. A frame is a five-byte tag, a two-byte big-endian length and the message,
 * optionally followed by a two-byte datagram length. The tables run encoder and decoder over the
 * same bytes, so a change to one side alone shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include "outbound/trojanx/trojanx_frame.hpp"
#include "outbound/trojanx/trojanx_params.hpp"
#include "trojanx_test_support.hpp"

namespace tarvonic::outbound::trojanx {
namespace {

using testing::tx::bytes_of;
using testing::tx::concat;
using testing::tx::hex;
using testing::tx::run_task;
using testing::tx::ScriptedStream;

// Shared by the golden, framing and stream tests, which expect it as the same 12 bytes. The port
// shows the varint order, low seven bits first: 443 = 3 * 128 + 59, sent as BB 03.
TrojanxParams domain_connect() {
  TrojanxParams p;
  p.command = TrojanxCommand::Connect;
  p.address_type = TrojanxAddressType::DomainName;
  p.address = bytes_of("a.b");
  p.port = 443;
  return p;
}

TEST(TrojanxParamsTest, EncodesGoldenBytes) {
  struct Case {
    const char* name;
    TrojanxParams params;
    Bytes expect;
  };
  TrojanxParams route;
  route.routes["line_1"] = 7;
  TrojanxParams empty_key_value;
  // A map entry is written with both its key and its value even when they are at their defaults,
  // unlike a plain field, so this gives 0A 00 10 00 inside the entry. Dropping them as defaults
  // would change the golden bytes.
  empty_key_value.routes[""] = 0;
  TrojanxParams negative_rtt;
  // A negative int32 is sign-extended to 64 bits before it is written, so -1 takes ten varint
  // bytes rather than five.
  negative_rtt.rtt = -1;
  TrojanxParams repeated;
  // An empty element of a repeated field still gets its tag and a zero length (4A 00); leaving it
  // out would change the element count after decoding.
  repeated.field9 = {{}, {1}};
  repeated.outbound_addr = {{10, 1, 2, 3}};
  TrojanxParams flags;
  flags.field10 = true;
  flags.field11 = 300;
  flags.core_version = "0.5.11";
  // A tag is field number * 8 + wire type, itself a varint. Field 24 with wire type 2 gives 194,
  // which no longer fits in seven bits and becomes C2 01.
  const Case cases[] = {
      {"defaults", TrojanxParams{}, {}},
      {"domain connect", domain_connect(), hex("10 01 18 03 22 03 61 2E 62 28 BB 03")},
      {"map entry", route, hex("C2 01 0A 0A 06 6C 69 6E 65 5F 31 10 07")},
      {"map entry at defaults", empty_key_value, hex("C2 01 04 0A 00 10 00")},
      {"negative int32", negative_rtt, hex("A0 01 FF FF FF FF FF FF FF FF FF 01")},
      {"repeated", repeated, hex("4A 00 4A 01 01 AA 01 04 0A 01 02 03")},
      {"bool, uint32, field 27", flags, hex("50 01 58 AC 02 DA 01 06 30 2E 35 2E 31 31")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.params.encode(), c.expect) << c.name;
    // The computed length has to agree with the bytes really written, including tags and nested
    // lengths, for the defaults as well as for ten-byte varints.
    EXPECT_EQ(c.params.encoded_len(), c.expect.size()) << c.name;
    auto back = TrojanxParams::decode(c.expect);
    ASSERT_TRUE(back) << c.name << ": " << back.error().text();
    EXPECT_EQ(*back, c.params) << c.name;
  }
}

TEST(TrojanxParamsTest, FramesParamsAndDatagramLength) {
  auto frame = encode_trojanx_frame(domain_connect());
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, hex("66 6F 6C 69 76 00 0C 10 01 18 03 22 03 61 2E 62 28 BB 03"));
  EXPECT_EQ(*encode_trojanx_frame(TrojanxParams{}), hex("66 6F 6C 69 76 00 00"));
  EXPECT_EQ(*encode_trojanx_frame(TrojanxParams{}, 0x0102), hex("66 6F 6C 69 76 00 00 01 02"));

  // The datagram length has two bytes on the wire, so 65535 is the largest that fits and 65536 is
  // refused instead of being cut to 0.
  EXPECT_FALSE(encode_trojanx_frame(TrojanxParams{}, 65536));
  TrojanxParams big;
  // The content alone would fit the two-byte frame length, but its two-byte tag and three-byte
  // length bring the message to 65540 bytes. The limit therefore applies to the encoded message,
  // not to a single field.
  big.field25.assign(65535, 0);
  EXPECT_FALSE(encode_trojanx_frame(big));
}

// Gives the fields non-default values, since a default is not written and would come back equal
// even if its field were never encoded. A new field needs a value here too.
TEST(TrojanxParamsTest, RoundTripsEveryField) {
  TrojanxParams p;
  p.password = "secret";
  p.command = TrojanxCommand::Control;
  p.address_type = TrojanxAddressType::IPv6;
  p.address = Bytes(16, 7);
  // The port field is a full 32-bit value at this level; the codec does not limit it to 65535.
  p.port = 0xffffffffu;
  p.source_name = "hk_2";
  p.router_name = "line_3";
  p.field8 = "8";
  p.field9 = {{9}};
  p.field10 = true;
  p.field11 = 11;
  p.client_version = "1.0";
  p.session_uuid = Bytes(16, 0xab);
  p.field14 = 14;
  p.field15 = "15";
  p.field16 = 16;
  p.field17 = 17;
  p.field18 = 18;
  p.field19 = 19;
  p.rtt = 42;
  p.outbound_addr = {{1, 2, 3, 4}};
  p.field22 = "22";
  p.session_id = {0, 0, 1, 0};
  p.routes = {{"line_1", 1}, {"smart_2", 2}};
  p.field25 = {25};
  p.private_key = {1, 2, 3};
  p.core_version = "0.5.11";
  auto back = TrojanxParams::decode(p.encode());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);
}

TEST(TrojanxParamsTest, KeepsUnknownEnumValuesAndFields) {
  // Field 3 = 2, field 2 = 2, field 2 = -1, then unknown field 30 (varint) and 31 (group).
  const Bytes in = hex("18 02 10 02 10 FF FF FF FF FF FF FF FF FF 01 F0 01 05 FB 01 08 01 FC 01");
  auto p = TrojanxParams::decode(in);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->address_type, TrojanxAddressType::InvalidType);
  EXPECT_EQ(p->command, TrojanxCommand::Unset);
  // The bytes of unrecognised enum values are kept here next to the unknown fields, in input
  // order. Nothing in this input is recognised, so the whole of it is kept.
  EXPECT_EQ(p->unknown_fields, in);

  // Written back after field 27.
  p->core_version = "v";
  EXPECT_EQ(p->encode(), concat({hex("DA 01 01 76"), in}));

  // A known value after an unknown one is taken.
  auto q = TrojanxParams::decode(hex("18 02 18 04"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->address_type, TrojanxAddressType::IPv6);
}

TEST(TrojanxParamsTest, DecodesMapEdges) {
  // Three entries: key "a" alone, value 5 alone, then "a" with 9. Spaces in the text only separate
  // the entries.
  auto p = TrojanxParams::decode(hex("C2 01 03 0A 01 61  C2 01 02 10 05  C2 01 05 0A 01 61 10 09"));
  ASSERT_TRUE(p) << p.error().text();
  // The entry without a value reads 0, the one without a key is the empty key, and the second
  // "a" replaces the first.
  EXPECT_EQ(p->routes, (std::map<std::string, std::uint32_t>{{"", 5}, {"a", 9}}));
}

TEST(TrojanxParamsTest, RefusesMalformedInput) {
  struct Case {
    const char* name;
    const char* bytes;
  };
  // One row for each way to fail. In the last one the group opens as field 31 (FB 01) but 84 02 is
  // 260 = 32 * 8 + 4, the end of a group numbered 32.
  const Case cases[] = {
      {"field 5 as length-delimited", "2A 01 00"},
      {"field 1 as varint", "08 01"},
      {"field number 0", "00 01"},
      {"wire type 6", "0E"},
      {"truncated varint", "28 FF"},
      {"varint of 11 bytes", "28 FF FF FF FF FF FF FF FF FF FF 01"},
      {"length past the end", "22 05 61"},
      {"string not UTF-8", "0A 02 C3 28"},
      {"map key not UTF-8", "C2 01 03 0A 01 FF"},
      {"map value as length", "C2 01 03 12 01 00"},
      {"unterminated group", "FB 01 08 01"},
      {"end group alone", "FC 01"},
      {"mismatched end group", "FB 01 84 02"},
  };
  for (const auto& c : cases) {
    auto p = TrojanxParams::decode(hex(c.bytes));
    EXPECT_FALSE(p) << c.name;
    if (!p) {
      EXPECT_EQ(p.error().kind(), ErrorKind::InvalidData) << c.name;
    }
  }
}

// Nesting is bounded so that input cannot drive the decoder arbitrarily deep: 100 open groups pass
// and one more fails. The helper closes what it opens, so depth is the only reason for the
// refusal.
TEST(TrojanxParamsTest, LimitsGroupNesting) {
  auto nested = [](int depth) {
    Bytes b;
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0xFB, 0x01});
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0xFC, 0x01});
    return b;
  };
  EXPECT_TRUE(TrojanxParams::decode(nested(100)));
  EXPECT_FALSE(TrojanxParams::decode(nested(101)));
}

TEST(TrojanxFrameTest, ReadsFramesFromAStream) {
  ScriptedStream ok(hex("66 6F 6C 69 76 00 0C 10 01 18 03 22 03 61 2E 62 28 BB 03"));
  auto p = run_task(read_trojanx_frame(ok));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, domain_connect());

  ScriptedStream bad_tag(hex("66 6F 6C 69 77 00 00"));
  auto e = run_task(read_trojanx_frame(bad_tag));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::Other);
  EXPECT_EQ(e.error().text(), "invalid trojanx header");

  // The first cut ends inside the tag, the second after one of three announced message bytes. Both
  // must report the end of the stream, not bad data.
  for (const char* cut : {"66 6F 6C", "66 6F 6C 69 76 00 03 10"}) {
    ScriptedStream short_stream(hex(cut));
    auto s = run_task(read_trojanx_frame(short_stream));
    ASSERT_FALSE(s) << cut;
    EXPECT_EQ(s.error().kind(), ErrorKind::UnexpectedEof) << cut;
    EXPECT_EQ(s.error().text(), "early eof") << cut;
  }

  // The frame itself is complete here; its message has field 5 with the wrong wire type, so the
  // decoder's own error kind must come through.
  ScriptedStream undecodable(hex("66 6F 6C 69 76 00 02 2A 00"));
  auto d = run_task(read_trojanx_frame(undecodable));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), ErrorKind::InvalidData);
}

TEST(TrojanxSessionDatagramTest, EncodesGoldenHeaders) {
  const Bytes payload = bytes_of("hi");
  const Address v4(SocketAddr(boost::asio::ip::make_address("10.0.0.1"), 53));
  struct Case {
    const char* name;
    Address target;
    SessionDatagramHeader header;
    Bytes expect;
  };
  // After the target address comes a byte counting the header bytes that follow: 4 for the session
  // id, 1 for the route and 3 for the line make 08, and an outbound address adds 4 for 0C. Numbers
  // are big-endian. A line of 16777217 is 2^24 + 1, so its low 24 bits leave 1.
  const Case cases[] = {
      {"plain",
       v4,
       {.session_id = 1, .route = 2, .line = 3, .outbound_addr = {}},
       hex("01 0A 00 00 01 00 35 08 00 00 00 01 02 00 00 03 68 69")},
      {"outbound address",
       v4,
       {.session_id = 0x01020304,
        .route = 0xff,
        .line = 0,
        .outbound_addr = boost::asio::ip::make_address_v4("10.1.2.3")},
       hex("01 0A 00 00 01 00 35 0C 01 02 03 04 FF 00 00 00 0A 01 02 03 68 69")},
      {"line cut to 24 bits",
       v4,
       {.session_id = 0, .route = 0, .line = 16777217, .outbound_addr = {}},
       hex("01 0A 00 00 01 00 35 08 00 00 00 00 00 00 00 01 68 69")},
      {"domain",
       Address("a.b", 53),
       {.session_id = 7, .route = 1, .line = 2, .outbound_addr = {}},
       hex("03 03 61 2E 62 00 35 08 00 00 00 07 01 00 00 02 68 69")},
      {"ipv6",
       Address(SocketAddr(boost::asio::ip::make_address("::1"), 443)),
       {},
       hex("04 00000000000000000000000000000001 01 BB 08 00 00 00 00 00 00 00 00 68 69")},
  };
  for (const auto& c : cases) {
    auto d = encode_session_datagram(c.target, c.header, payload);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(*d, c.expect) << c.name;
  }
  // A domain's length is a single byte, so 256 characters cannot be expressed and must fail.
  EXPECT_FALSE(encode_session_datagram(Address(std::string(256, 'a'), 53), {}, payload));
}

TEST(TrojanxSessionDatagramTest, ParsesReplySources) {
  struct Case {
    const char* bytes;
    bool ok;
    std::string address;
    // Bytes taken by type, address and port, which is where the payload starts: 1 + 4 + 2 = 7 for
    // IPv4, so the trailing FF in the first row is not counted.
    std::size_t used;
  };
  const Case cases[] = {
      {"01 7F 00 00 01 00 35 FF", true, "127.0.0.1:53", 7},
      {"03 03 61 2E 62 01 BB", true, "a.b:443", 7},
      {"04 00000000000000000000000000000001 00 50", true, "[::1]:80", 19},
      {"02 01 02 03 04 00 35", false, "", 0},
      {"01 7F 00 00", false, "", 0},
      {"03 05 61 2E", false, "", 0},
      {"03 01 FF 00 35", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_socks5_addr(hex(c.bytes));
    ASSERT_EQ(r.has_value(), c.ok) << c.bytes;
    // A refused row has no value to look into, so the checks below are only for the accepted ones.
    if (!c.ok) continue;
    EXPECT_EQ(r->first.to_string(), c.address) << c.bytes;
    EXPECT_EQ(r->second, c.used) << c.bytes;
  }
}

}  // namespace
}  // namespace tarvonic::outbound::trojanx
