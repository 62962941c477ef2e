/*
 * Pins down the exact bytes the SOCKS4 and SOCKS5 codecs write and the results they read, using
 * in-memory streams in place of sockets. Reader tests are driven by tables: a case holds the raw
 * input and the expected outcome, and an empty string field tells the test body whether to expect
 * success or failure. Writer tests compare the stream's written bytes with literal records.
 * Failures are compared by message and, for SOCKS5 requests and logins, by the reply byte they map
 * to.
 */
#include <gtest/gtest.h>

#include <string>

#include "socks_test_support.hpp"
#include "transport/socks4/codec.hpp"
#include "transport/socks5/codec.hpp"

namespace tarvonic {
namespace {

using namespace testing;
namespace s4 = transport::socks4;
namespace s5 = transport::socks5;

// Nine bytes with neither length nor terminator, so SOCKS5 inputs put a 9 before it and SOCKS4
// inputs a zero after it.
Bytes localhost() { return text_bytes("localhost"); }

// --- SOCKS5 replies ------------------------------------------------------------------------

TEST(Socks5Reply, EveryReplyCodeIsWrittenWithItsByte) {
  const Address addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 1080));
  // 0 to 8 have names; 9, 0x7f and 0xff do not and must still reach the wire unchanged.
  for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x7f, 0xff}) {
    MemoryStream s({});
    auto r = run_bounded(
        s5::write_tcp_response_header(s, s5::Socks5Reply(static_cast<std::uint8_t>(code)), addr));
    ASSERT_TRUE(r) << code;
    // Version, reply, reserved zero, address type 1, four address bytes, then the port in network
    // order: 1080 is 0x0438, hence 0x04 0x38.
    EXPECT_EQ(s.written(), bytes({5, code, 0, 1, 0x7f, 0, 0, 1, 0x04, 0x38})) << code;
  }
}

TEST(Socks5Reply, AddressFormsAndLengths) {
  MemoryStream v6({});
  ASSERT_TRUE(run_bounded(s5::write_tcp_response_header(
      v6, s5::Socks5Reply(0), Address(SocketAddr(asio::ip::make_address("::1"), 53)))));
  // 4 bytes of head, 16 of address and 2 of port.
  ASSERT_EQ(v6.written().size(), 22u);
  EXPECT_EQ(Bytes(v6.written().begin() + 3, v6.written().begin() + 4), bytes({4}));
  // The last address byte of ::1, then port 53 as 0x00 0x35.
  EXPECT_EQ(Bytes(v6.written().end() - 3, v6.written().end()), bytes({1, 0, 0x35}));
  EXPECT_EQ(Bytes(v6.written().begin() + 4, v6.written().begin() + 19), Bytes(15, 0));

  MemoryStream name({});
  ASSERT_TRUE(run_bounded(
      s5::write_tcp_response_header(name, s5::Socks5Reply(0), Address(std::string(255, 'a'), 1))));
  // 4 bytes of head, 1 length byte, 255 of name and 2 of port. 255 is the longest name a single
  // length byte can describe.
  EXPECT_EQ(name.written().size(), 262u);
  EXPECT_EQ(name.written()[4], 255);

  // One character more no longer fits the length byte. The writer has to refuse before it sends
  // anything, since a half-written header would leave the client waiting for the rest.
  MemoryStream too_long({});
  auto r = run_bounded(s5::write_tcp_response_header(too_long, s5::Socks5Reply(0),
                                                     Address(std::string(256, 'a'), 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(too_long.written().empty());
}

// Both records go to the same stream, so the expected bytes are two pairs: version 5 with 0xff for
// no acceptable method, then sub-negotiation version 1 with 0xff for failure.
TEST(Socks5Reply, SmallRecords) {
  MemoryStream s({});
  ASSERT_TRUE(run_bounded(s5::write_handshake_response(s, s5::kMethodNoAcceptable)));
  ASSERT_TRUE(run_bounded(s5::write_userpass_response(s, s5::kUserPassFailure)));
  EXPECT_EQ(s.written(), bytes({5, 0xff, 1, 0xff}));
}

// --- SOCKS5 request ------------------------------------------------------------------------

struct RequestCase {
  // Becomes the test name suffix, so it must be unique in its table and use only letters, digits
  // and underscores.
  const char* name;
  Bytes input;
  // Either the trace form of the request read, or the error text and reply byte.
  std::string trace;
  std::string error;
  // No byte equals -1, so a failing case that forgets to set its reply cannot pass.
  int reply = -1;
  bool early_eof = false;
};

// The trace must not be empty, because the test takes an empty trace to mean that the read should
// fail.
RequestCase ok(const char* name, Bytes input, std::string trace) {
  return {name, std::move(input), std::move(trace), "", -1, false};
}
// Leaves the trace empty, which selects the failure branch. Set early_eof only where the input
// stops short, as the test checks the flag in both directions.
RequestCase bad(const char* name, Bytes input, std::string error, int reply,
                bool early_eof = false) {
  return {name, std::move(input), "", std::move(error), reply, early_eof};
}

class Socks5Request : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Socks5Request, Reads) {
  const auto& c = GetParam();
  // The result must not depend on how the input is split, so the same case runs with chunk 1 and
  // chunk 4096.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
    MemoryStream s(c.input, chunk);
    auto r = run_bounded(s5::read_tcp_request_header(s));
    if (!c.trace.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->trace(), c.trace);
      // A good input is exactly one header, so nothing may be left over, not even when the
      // reserved byte is ignored.
      EXPECT_EQ(s.consumed(), c.input.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(s5::reply_code(r.error()).as_u8(), c.reply);
      EXPECT_EQ(s5::is_early_eof(r.error()), c.early_eof);
    }
    // Reading never answers the client, even on failure; the reply is sent separately.
    EXPECT_TRUE(s.written().empty());
  }
}

// Ports are big-endian: 0x01 0xbb is 443 and 0x1f 0x90 is 8080. Bad commands map to reply 7, bad
// address types to 8 and the other failures to 1. Several bad inputs stop right after the address
// type, so the command and type have to be rejected before any address byte is read; otherwise the
// error would be "early eof". In DomainNotUtf8, 0xc3 opens a two-byte sequence that 0x28 cannot
// continue. A domain of length zero is accepted and prints as ":53".
INSTANTIATE_TEST_SUITE_P(
    Table, Socks5Request,
    ::testing::Values(
        ok("ConnectDomain", concat({bytes({5, 1, 0, 3, 9}), localhost(), bytes({1, 0xbb})}),
           "TcpRequestHeader { command: TcpConnect, address: localhost:443 }"),
        ok("ConnectIpv4", bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}),
           "TcpRequestHeader { command: TcpConnect, address: 10.0.0.1:80 }"),
        ok("ConnectIpv6", concat({bytes({5, 1, 0, 4}), Bytes(15, 0), bytes({1, 0x1f, 0x90})}),
           "TcpRequestHeader { command: TcpConnect, address: [::1]:8080 }"),
        ok("Bind", bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 1}),
           "TcpRequestHeader { command: TcpBind, address: 1.2.3.4:1 }"),
        ok("UdpAssociate", bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
           "TcpRequestHeader { command: UdpAssociate, address: 0.0.0.0:0 }"),
        ok("ReservedByteIgnored", bytes({5, 1, 0xee, 3, 0, 0, 53}),
           "TcpRequestHeader { command: TcpConnect, address: :53 }"),
        bad("Command0", bytes({5, 0, 0, 1}), "unsupported command 0x0", 7),
        bad("Command4", bytes({5, 4, 0, 1}), "unsupported command 0x4", 7),
        bad("Command9", bytes({5, 9, 0, 1}), "unsupported command 0x9", 7),
        bad("AddressType2", bytes({5, 1, 0, 2, 0, 0}), "address type 0x2 not supported", 8),
        bad("AddressType0", bytes({5, 1, 0, 0}), "address type 0x0 not supported", 8),
        bad("AddressTypeFF", bytes({5, 1, 0, 0xff}), "address type 0xff not supported", 8),
        bad("Version4", bytes({4, 1, 0, 1}), "unsupported socks version 0x4", 1),
        bad("DomainNotUtf8", bytes({5, 1, 0, 3, 2, 0xc3, 0x28, 0, 80}),
            "address domain name must be UTF-8 encoding", 1),
        bad("EndsInHead", bytes({5, 1}), "early eof", 1, true),
        bad("EndsInAddress", bytes({5, 1, 0, 1, 127, 0}), "early eof", 1, true),
        bad("EndsInDomain", bytes({5, 1, 0, 3, 9, 'l', 'o'}), "early eof", 1, true),
        bad("EndsInPort", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0}), "early eof", 1, true)),
    [](const auto& info) { return info.param.name; });

// --- SOCKS5 greeting and sub-negotiation -----------------------------------------------------

struct GreetingCase {
  const char* name;
  Bytes input;
  // Compared only when the read succeeds; failing cases leave it empty.
  Bytes methods;
  std::string error;  // empty: read succeeds
};

class Socks5Greeting : public ::testing::TestWithParam<GreetingCase> {};

// An empty error selects the success branch, so NoMethods, with its empty method list, still
// counts as a good read.
TEST_P(Socks5Greeting, Reads) {
  const auto& c = GetParam();
  MemoryStream s(c.input, 1);
  auto r = run_bounded(s5::read_handshake_request(s));
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->methods, c.methods);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// The second byte counts the methods that follow, and their order is kept: 2, 0 stays 2, 0. A
// count of zero is valid at this level. The version is checked first, so an HTTP request fails on
// its letter G, 0x47. FewerMethods promises three methods and supplies one, which ends as "early
// eof".
INSTANTIATE_TEST_SUITE_P(
    Table, Socks5Greeting,
    ::testing::Values(
        GreetingCase{"NoAuth", bytes({5, 1, 0}), bytes({0}), ""},
        GreetingCase{"TwoMethods", bytes({5, 2, 2, 0}), bytes({2, 0}), ""},
        GreetingCase{"NoMethods", bytes({5, 0}), {}, ""},
        GreetingCase{"Socks4First", bytes({4, 1, 0}), {}, "unsupported socks version 0x4"},
        GreetingCase{"LetterG", text_bytes("GET / HTTP/1.1"), {}, "unsupported socks version 0x47"},
        GreetingCase{"OnlyVersion", bytes({5}), {}, "early eof"},
        GreetingCase{"FewerMethods", bytes({5, 3, 0}), {}, "early eof"}),
    [](const auto& info) { return info.param.name; });

TEST(Socks5Greeting, TraceForm) {
  EXPECT_EQ(s5::HandshakeRequest{bytes({0, 2})}.trace(), "HandshakeRequest { methods: [0, 2] }");
  EXPECT_EQ(s5::HandshakeResponse{2}.trace(), "HandshakeResponse { chosen_method: 2 }");
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
  // inside the braces.
  EXPECT_EQ((s5::TcpResponseHeader{s5::Socks5Reply(9), Address("a", 1)}.trace()),
            "TcpResponseHeader { reply: OtherReply(9), address: a:1 }");
}

struct UserPassCase {
  const char* name;
  Bytes input;
  // Empty means the read must succeed.
  std::string error;
  int reply = -1;
};

class Socks5UserPass : public ::testing::TestWithParam<UserPassCase> {};

TEST_P(Socks5UserPass, Reads) {
  const auto& c = GetParam();
  MemoryStream s(c.input, 1);
  auto r = run_bounded(s5::read_userpass_request(s));
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().text();
    // The expected credentials are fixed here, so any success case added to the table has to send
    // "user" and "pw".
    EXPECT_EQ(r->uname, text_bytes("user"));
    EXPECT_EQ(r->passwd, text_bytes("pw"));
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(s5::reply_code(r.error()).as_u8(), c.reply);
  }
}

// This exchange has its own version number, 1, so a 5 is refused. Name and password each follow a
// length byte, and a zero length is an invalid request for either one. Truncated announces four
// name bytes but brings one. Each failure here maps to the general reply, 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Socks5UserPass,
    ::testing::Values(
        UserPassCase{"Valid",
                     concat({bytes({1, 4}), text_bytes("user"), bytes({2}), text_bytes("pw")}), ""},
        UserPassCase{"Version5", bytes({5, 4}),
                     "unsupported username/password authentication version 0x5", 1},
        UserPassCase{"EmptyName", bytes({1, 0, 2, 'p', 'w'}),
                     "username/password authentication invalid request", 1},
        UserPassCase{"EmptyPassword", concat({bytes({1, 4}), text_bytes("user"), bytes({0})}),
                     "username/password authentication invalid request", 1},
        UserPassCase{"Truncated", bytes({1, 4, 'u'}), "early eof", 1}),
    [](const auto& info) { return info.param.name; });

// --- SOCKS5 address form on its own (UDP header) --------------------------------------------

TEST(Socks5Address, ParseFromBuffer) {
  // The trailing 0xaa stands for data after the address and must not be counted: 1 type byte, 4
  // address bytes and 2 port bytes make 7.
  auto v4 = s5::parse_address(bytes({1, 127, 0, 0, 1, 0, 53, 0xaa}));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->first.to_string(), "127.0.0.1:53");
  EXPECT_EQ(v4->second, 7u);

  auto name = s5::parse_address(concat({bytes({3, 9}), localhost(), bytes({0, 80})}));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->first, Address("localhost", 80));
  // 1 type byte, 1 length byte, 9 of name and 2 of port. The serialized length has to agree with
  // what the parser used.
  EXPECT_EQ(name->second, 13u);
  EXPECT_EQ(s5::address_serialized_len(name->first), 13u);

  auto empty_name = s5::parse_address(bytes({3, 0, 0, 80}));
  ASSERT_TRUE(empty_name);
  EXPECT_EQ(empty_name->first, Address("", 80));

  // In order: no input, a cut IPv4 address, a missing length, a name shorter than its length, a
  // cut IPv6 address, an unknown type, and a name holding 0xff, which never occurs in UTF-8.
  for (const Bytes& bad :
       {Bytes{}, bytes({1, 127, 0}), bytes({3}), bytes({3, 5, 'a', 0, 1}), bytes({4, 0, 0}),
        bytes({2, 0, 0, 0, 0, 0, 0}), bytes({3, 1, 0xff, 0, 1})}) {
    EXPECT_FALSE(s5::parse_address(bad));
  }
}

// Covers IPv4, IPv6 and domain forms. Port 65535 fills both port bytes, and the predicted length
// must equal the bytes really written.
TEST(Socks5Address, WriteRoundTrip) {
  for (const Address& a :
       {Address(SocketAddr(asio::ip::make_address("1.2.3.4"), 65535)),
        Address(SocketAddr(asio::ip::make_address("fe80::1"), 1)), Address("example.com", 443)}) {
    Bytes out;
    s5::write_address(a, out);
    EXPECT_EQ(out.size(), s5::address_serialized_len(a));
    auto back = s5::parse_address(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, a);
  }
}

// --- SOCKS4 ----------------------------------------------------------------------------------

struct Socks4Case {
  const char* name;
  Bytes input;
  std::string trace;  // empty: the read fails with `error`
  // Stays empty in good cases, where it is not looked at.
  std::string error;
  bool early_eof = false;
};

// As with the SOCKS5 tables, the trace has to be non-empty for the case to count as a success.
Socks4Case ok4(const char* name, Bytes input, std::string trace) {
  return {name, std::move(input), std::move(trace), "", false};
}
Socks4Case bad4(const char* name, Bytes input, std::string error, bool early_eof = false) {
  return {name, std::move(input), "", std::move(error), early_eof};
}

class Socks4Request : public ::testing::TestWithParam<Socks4Case> {};

TEST_P(Socks4Request, Reads) {
  const auto& c = GetParam();
  MemoryStream s(c.input, 3);
  auto r = run_bounded(s4::read_socks4_request(s));
  if (!c.trace.empty()) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->trace(), c.trace);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // The kind is tested first so that cause() is dereferenced only for an I/O error, the kind
    // that carries one. Comparing with the flag also proves that the other failures are not
    // reported as early ends.
    EXPECT_EQ(r.error().kind() == s4::Socks4Error::Kind::IoError &&
                  r.error().cause()->kind() == ErrorKind::UnexpectedEof,
              c.early_eof);
  }
  EXPECT_TRUE(s.written().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Socks4Request,
    ::testing::Values(
        ok4("Socks4a", concat({bytes({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0}), localhost(), bytes({0})}),
            "HandshakeRequest { cd: Connect, dst: localhost:80, user_id: [117] }"),
        ok4("ZeroAddress", bytes({4, 1, 0, 80, 0, 0, 0, 0, 0}),
            "HandshakeRequest { cd: Connect, dst: 0.0.0.0:80, user_id: [] }"),
        ok4("PlainIpv4", bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1, 0}),
            "HandshakeRequest { cd: Connect, dst: 127.0.0.1:8080, user_id: [] }"),
        ok4("Bind", bytes({4, 2, 0, 21, 10, 1, 2, 3, 'a', 'b', 0}),
            "HandshakeRequest { cd: Bind, dst: 10.1.2.3:21, user_id: [97, 98] }"),
        ok4(
            "LongestUserId",
            concat({bytes({4, 1, 0, 80, 1, 1, 1, 1}), Bytes(255, 'x'), bytes({0})}),
            "HandshakeRequest { cd: Connect, dst: 1.1.1.1:80, user_id: [" +
                [] {
                  // Spells out the traced user id: 255 times 120, the code of 'x', with a
                  // separator before all but the first.
                  std::string s;
                  for (int i = 0; i < 255; ++i) s += (i ? ", 120" : "120");
                  return s;
                }() +
                "] }"),
        bad4("Command3", bytes({4, 3, 0, 80, 1, 1, 1, 1, 0}), "unsupported command 0x3"),
        bad4("Version5", bytes({5, 1, 0, 80, 1, 1, 1, 1, 0}), "unsupported socks version 0x5"),
        bad4("UserIdWithoutNul", bytes({4, 1, 0, 80, 1, 1, 1, 1, 'u', 's'}), "early eof", true),
        bad4("HostWithoutNul", bytes({4, 1, 0, 80, 0, 0, 0, 9, 0, 'h', 'o'}), "early eof", true),
        bad4("ShortHead", bytes({4, 1, 0}), "early eof", true),
        bad4("OversizeUserId",
             concat({bytes({4, 1, 0, 80, 1, 1, 1, 1}), Bytes(100000, 'x'), bytes({0})}),
             "socks4 user id longer than 255 bytes"),
        bad4("OversizeHost",
             concat({bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}), Bytes(256, 'h'), bytes({0})}),
             "socks4 host name longer than 255 bytes"),
        bad4("HostNotUtf8", bytes({4, 1, 0, 80, 0, 0, 0, 1, 0, 0xff, 0xfe, 0}),
             "host must be UTF-8 encoding")),
    [](const auto& info) { return info.param.name; });

TEST(Socks4Request, OversizeUserIdStopsReadingAtTheBound) {
  MemoryStream s(concat({bytes({4, 1, 0, 80, 1, 1, 1, 1}), Bytes(100000, 'x')}));
  ASSERT_FALSE(run_bounded(s4::read_socks4_request(s)));
  // 8 bytes of head plus 256 of user id: the 255 allowed and one more, which would have to be the
  // terminator. As it is an 'x', the read stops there and leaves the remaining input untouched.
  EXPECT_EQ(s.consumed(), 8u + 256u);
}

TEST(Socks4Reply, EveryResultCode) {
  // 90 to 93 are named results; 7 and 0 are not and must be written as they are.
  for (int code : {90, 91, 92, 93, 7, 0}) {
    MemoryStream s({});
    ASSERT_TRUE(run_bounded(
        s4::write_socks4_reply(s, s4::Socks4ResultCode(static_cast<std::uint8_t>(code)))));
    // A zero version byte and the code, then six zero bytes where port and address go.
    EXPECT_EQ(s.written(), bytes({0, code, 0, 0, 0, 0, 0, 0})) << code;
  }
  EXPECT_EQ(s4::HandshakeResponse{s4::Socks4ResultCode(90)}.trace(),
            "HandshakeResponse { cd: RequestGranted }");
  EXPECT_EQ(s4::HandshakeResponse{s4::Socks4ResultCode(7)}.trace(),
            "HandshakeResponse { cd: Other(7) }");
}

}  // namespace
}  // namespace tarvonic
