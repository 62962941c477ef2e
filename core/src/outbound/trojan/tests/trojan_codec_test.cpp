#include <gtest/gtest.h>

#include "outbound/trojan/trojan_request.hpp"
#include "trojanx_test_support.hpp"

namespace tarvonic::outbound::trojan {
namespace {

using testing::tx::Bytes;
using testing::tx::bytes_of;
using testing::tx::concat;
using testing::tx::hex;
using testing::tx::run_task;
using testing::tx::ScriptedStream;

const std::string kHash(56, 'a');

TEST(TrojanRequestTest, EncodesGoldenRequests) {
  struct Case {
    const char* name;
    TrojanCommand command;
    Address target;
    Bytes tail;  // after the hash
  };
  const Case cases[] = {
      {"connect to an IPv4 address", TrojanCommand::Connect,
       Address(SocketAddr(boost::asio::ip::make_address("1.2.3.4"), 80)),
       hex("0D 0A 01 01 01 02 03 04 00 50 0D 0A")},
      {"connect to a domain", TrojanCommand::Connect, Address("example.com", 443),
       concat({hex("0D 0A 01 03 0B"), bytes_of("example.com"), hex("01 BB 0D 0A")})},
      {"connect to an IPv6 address", TrojanCommand::Connect,
       Address(SocketAddr(boost::asio::ip::make_address("::1"), 53)),
       hex("0D 0A 01 04 00000000000000000000000000000001 00 35 0D 0A")},
      {"udp associate", TrojanCommand::UdpAssociate,
       Address(SocketAddr(boost::asio::ip::address_v4::any(), 0)),
       hex("0D 0A 03 01 00 00 00 00 00 00 0D 0A")},
  };
  for (const auto& c : cases) {
    auto r = encode_trojan_request(kHash, c.command, c.target);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, concat({bytes_of(kHash), c.tail})) << c.name;
  }
  EXPECT_EQ(
      encode_trojan_request(kHash, TrojanCommand::Connect, Address("example.com", 443))->size(),
      76u);
  EXPECT_FALSE(
      encode_trojan_request(kHash, TrojanCommand::Connect, Address(std::string(256, 'a'), 1)));
  EXPECT_FALSE(encode_trojan_request("abc", TrojanCommand::Connect, Address("a.b", 1)));
}

TEST(TrojanRequestTest, WritesInOneWriteAndReportsWriteZero) {
  ScriptedStream s;
  const Address target(SocketAddr(boost::asio::ip::make_address("1.2.3.4"), 80));
  ASSERT_TRUE(run_task(write_trojan_request(kHash, TrojanCommand::Connect, target, s)));
  EXPECT_EQ(s.writes, 1);
  EXPECT_EQ(s.written.size(), 68u);

  ScriptedStream zero;
  zero.accept_writes = false;
  auto r = run_task(write_trojan_request(kHash, TrojanCommand::Connect, target, zero));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::WriteZero);
}

TEST(TrojanUdpTest, EncodesPacketHeaders) {
  EXPECT_EQ(*encode_trojan_udp_header(Address("a.b", 53), 5),
            hex("03 03 61 2E 62 00 35 00 05 0D 0A"));
  EXPECT_EQ(*encode_trojan_udp_header(
                Address(SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 7)), 0x1234),
            hex("01 7F 00 00 01 00 07 12 34 0D 0A"));
  EXPECT_FALSE(encode_trojan_udp_header(Address("a.b", 53), 65536));
  EXPECT_FALSE(encode_trojan_udp_header(Address(std::string(256, 'a'), 53), 1));
}

TEST(TrojanUdpTest, ReadsPackets) {
  struct Case {
    const char* name;
    Bytes input;
    std::string source;
    Bytes payload;
  };
  const Case cases[] = {
      {"ipv4", hex("01 7F 00 00 01 00 07 00 03 0D 0A 61 62 63"), "127.0.0.1:7", bytes_of("abc")},
      {"domain", hex("03 03 61 2E 62 00 35 00 01 0D 0A 7A"), "a.b:53", bytes_of("z")},
      {"ipv6, CRLF not examined",
       hex("04 00000000000000000000000000000001 00 35 00 02 00 00 68 69"), "[::1]:53",
       bytes_of("hi")},
      {"empty payload", hex("01 7F 00 00 01 00 07 00 00 0D 0A"), "127.0.0.1:7", {}},
  };
  for (const auto& c : cases) {
    ScriptedStream s(c.input);
    std::array<std::uint8_t, 16> buf{};
    auto r = run_task(read_trojan_udp_packet(s, buf));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->second.to_string(), c.source) << c.name;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first)), c.payload)
        << c.name;
  }
}

TEST(TrojanUdpTest, RefusesBadPackets) {
  struct Case {
    const char* name;
    Bytes input;
    ErrorKind kind;
    const char* cause;  // innermost text
  };
  const Case cases[] = {
      {"address type 2", hex("02 7F 00 00 01 00 07 00 00 0D 0A"), ErrorKind::Other,
       "unknown address type 2"},
      {"eof in the address", hex("01 7F 00"), ErrorKind::Other, "early eof"},
      {"eof in the length", hex("01 7F 00 00 01 00 07 00"), ErrorKind::UnexpectedEof, "early eof"},
      {"eof in the payload", hex("01 7F 00 00 01 00 07 00 05 0D 0A 61"), ErrorKind::UnexpectedEof,
       "early eof"},
      {"payload over the buffer", hex("01 7F 00 00 01 00 07 00 11 0D 0A"), ErrorKind::InvalidData,
       nullptr},
      {"domain not UTF-8", hex("03 01 FF 00 35 00 00 0D 0A"), ErrorKind::Other, nullptr},
  };
  for (const auto& c : cases) {
    ScriptedStream s(c.input);
    std::array<std::uint8_t, 16> buf{};
    auto r = run_task(read_trojan_udp_packet(s, buf));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    if (c.cause) {
      const Error* e = &r.error();
      while (e->cause()) e = e->cause();
      EXPECT_EQ(e->text(), c.cause) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvonic::outbound::trojan
