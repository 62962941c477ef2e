/*
 * Checks how SOCKS4 and SOCKS5 errors present themselves, without any stream. Errors are built
 * through their factories, then their message, debug form and, for SOCKS5, reply byte are compared
 * with literal values. Conversion to the common Error type is covered too: the message must
 * survive, and a cause may appear only where the original wrapped an I/O error.
 */
#include <gtest/gtest.h>

#include "transport/socks4/error.hpp"
#include "transport/socks5/error.hpp"

namespace tarvonic::transport {
namespace {

using socks4::Socks4Error;
using socks4::Socks4ResultCode;
using socks5::Socks5Error;
using socks5::Socks5Reply;

TEST(Socks5ErrorTest, TextsAndReplyCodes) {
  struct Case {
    Socks5Error error;
    std::string text;
    // The byte the client would receive for this error.
    std::uint8_t reply;
    std::string debug;
  };
  // The two I/O cases show the split in as_reply(): a refused connection gives 5, a timeout gives
  // 1. Command 255 shows the two number formats, 0xff in the message and 255 in the debug form.
  // The last case sends byte 9, one past the named replies, and must get the same byte back.
  const Case cases[] = {
      {Socks5Error::io_error(Error(ErrorKind::ConnectionRefused, "Connection refused")),
       "Connection refused", 5,
       "IoError(Error { kind: \"connection refused\", text: \"Connection refused\" })"},
      {Socks5Error::io_error(Error(ErrorKind::TimedOut, "deadline has elapsed")),
       "deadline has elapsed", 1,
       "IoError(Error { kind: \"timed out\", text: \"deadline has elapsed\" })"},
      {Socks5Error::address_type_not_supported(2), "address type 0x2 not supported", 8,
       "AddressTypeNotSupported(2)"},
      {Socks5Error::address_domain_invalid_encoding(), "address domain name must be UTF-8 encoding",
       1, "AddressDomainInvalidEncoding"},
      {Socks5Error::unsupported_socks_version(4), "unsupported socks version 0x4", 1,
       "UnsupportedSocksVersion(4)"},
      {Socks5Error::unsupported_command(3), "unsupported command 0x3", 7, "UnsupportedCommand(3)"},
      {Socks5Error::unsupported_command(255), "unsupported command 0xff", 7,
       "UnsupportedCommand(255)"},
      {Socks5Error::unsupported_passwd_auth_version(6),
       "unsupported username/password authentication version 0x6", 1,
       "UnsupportedPasswdAuthVersion(6)"},
      {Socks5Error::passwd_auth_invalid_request(),
       "username/password authentication invalid request", 1, "PasswdAuthInvalidRequest"},
      {Socks5Error::reply(Socks5Reply(Socks5Reply::Kind::HostUnreachable)), "Host unreachable", 4,
       "Reply(HostUnreachable)"},
      {Socks5Error::reply(Socks5Reply::from_u8(9)), "Other reply (9)", 9, "Reply(OtherReply(9))"},
  };
  // The message is attached to the reply check because a bare number would not tell which case
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.as_reply().as_u8(), c.reply) << c.text;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Socks5ErrorTest, ReplyTable) {
  // Position is the wire value, so the order matters: index 5 must be "Connection refused".
  const char* texts[] = {
      "Succeeded",           "General failure",       "Connection not allowed",
      "Network unreachable", "Host unreachable",      "Connection refused",
      "TTL expired",         "Command not supported", "Address type not supported"};
  for (std::uint8_t v = 0; v < 9; ++v) {
    Socks5Reply reply = Socks5Reply::from_u8(v);
    EXPECT_EQ(reply.text(), texts[v]);
    // Guards the match between enumerator order and wire values. Inserting or moving a Kind would
    // break the cast in Socks5Reply::kind().
    EXPECT_EQ(static_cast<int>(reply.kind()), v);
    EXPECT_EQ(reply.as_u8(), v);
  }
  // 200 lies outside the table, so the kind becomes OtherReply, yet the byte itself is kept and
  // shown in the text.
  EXPECT_EQ(Socks5Reply::from_u8(200).kind(), Socks5Reply::Kind::OtherReply);
  EXPECT_EQ(Socks5Reply::from_u8(200).as_u8(), 200);
  EXPECT_EQ(Socks5Reply::from_u8(200).text(), "Other reply (200)");
}

TEST(Socks5ErrorTest, IntoIoErrorKeepsTextKindAndCause) {
  Error refused(ErrorKind::ConnectionRefused, "Connection refused");
  // The new kind replaces ConnectionRefused on the outside only; the original stays reachable
  // through cause().
  Error wrapped = Socks5Error::io_error(refused).into_io_error(ErrorKind::InvalidData);
  EXPECT_EQ(wrapped.kind(), ErrorKind::InvalidData);
  EXPECT_EQ(wrapped.text(), "Connection refused");
  // An assertion that ends the test, because the next line dereferences the pointer.
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->kind(), ErrorKind::ConnectionRefused);

  // An unsupported command wraps no I/O error, so neither it nor the converted error has a cause.
  Error plain = Socks5Error::unsupported_command(1).into_io_error(ErrorKind::Other);
  EXPECT_EQ(plain.kind(), ErrorKind::Other);
  EXPECT_EQ(plain.text(), "unsupported command 0x1");
  EXPECT_EQ(plain.cause(), nullptr);
  EXPECT_EQ(Socks5Error::unsupported_command(1).cause(), nullptr);
}

TEST(Socks4ErrorTest, TextsCodesAndIoErrors) {
  struct Case {
    Socks4Error error;
    std::string text;
    std::string debug;
  };
  // Result codes 90 to 93 have fixed sentences, while 100 falls back to a text with its number. As
  // with SOCKS5, bytes are hexadecimal in the message and decimal in the debug form.
  const Case cases[] = {
      {Socks4Error::io_error(Error(ErrorKind::UnexpectedEof, "early eof")), "early eof",
       "IoError(Error { kind: \"unexpected end of file\", text: \"early eof\" })"},
      {Socks4Error::address_host_invalid_encoding(), "host must be UTF-8 encoding",
       "AddressHostInvalidEncoding"},
      {Socks4Error::unsupported_socks_version(6), "unsupported socks version 0x6",
       "UnsupportedSocksVersion(6)"},
      {Socks4Error::unsupported_command(0xff), "unsupported command 0xff",
       "UnsupportedCommand(255)"},
      {Socks4Error::result(Socks4ResultCode::from_u8(90)), "request granted",
       "Result(RequestGranted)"},
      {Socks4Error::result(Socks4ResultCode::from_u8(91)), "request rejected or failed",
       "Result(RequestRejectedOrFailed)"},
      {Socks4Error::result(Socks4ResultCode::from_u8(92)),
       "request rejected because SOCKS server cannot connect to identd on the client",
       "Result(RequestRejectedCannotConnect)"},
      {Socks4Error::result(Socks4ResultCode::from_u8(93)),
       "request rejected because the client program and identd report different user-ids",
       "Result(RequestRejectedDifferentUserId)"},
      {Socks4Error::result(Socks4ResultCode::from_u8(100)), "other result code 100",
       "Result(Other(100))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Unlike the SOCKS5 version, this takes no kind: the result is Other for all cases, even where
    // the source was an unexpected end of file.
    Error io = c.error.into_io_error();
    EXPECT_EQ(io.kind(), ErrorKind::Other) << c.text;
    EXPECT_EQ(io.text(), c.text);
    // Holds in both directions: a cause for IoError, none for the other kinds.
    EXPECT_EQ(io.cause() != nullptr, c.error.kind() == Socks4Error::Kind::IoError) << c.text;
  }
  EXPECT_EQ(Socks4ResultCode::from_u8(100).kind(), Socks4ResultCode::Kind::Other);
  EXPECT_EQ(Socks4ResultCode::from_u8(100).as_u8(), 100);
}

}  // namespace
}  // namespace tarvonic::transport
