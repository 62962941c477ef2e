// Frames and message bodies: both directions for every kind of value, the size limit at its
// edge, and the shapes the decoder must turn away.
#include "zyvra/ipc/codec.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "zyvra/ipc/helper_protocol.hpp"

namespace zyvra::ipc {
namespace {

// Writes the length prefix by hand, highest byte first, so the tests do not rely on the encoder
// for it: 258 gives the bytes 0, 0, 1, 2.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string body_of(const std::string& frame) { return frame.substr(kFrameHeaderSize); }

// The cases keep apart what could be confused: a missing argument, an empty string and no
// arguments. The last one takes the largest id and a text with quotes, a backslash, control
// characters, multi-byte UTF-8 and a zero byte. That byte is added as its own string because a
// plain literal would end there.
TEST(CodecTest, CallsTravelBothWays) {
  const Call cases[] = {
      {1, std::string(selector::kGetVersion), {std::nullopt}, true},
      {2, std::string(selector::kGetVersion), {std::string("/home/u/.config/zyvra")}, true},
      {3,
       std::string(selector::kStartTarvonic),
       {std::string("/home/u"), std::string("/home/u/tarvonic.toml"), std::string("")},
       true},
      {4, std::string(selector::kSignOut), {}, false},
      {UINT64_MAX,
       std::string(selector::kWritePFConfig),
       {std::string("pass \"quoted\" \\ \n\t \xc3\xbc \xf0\x9f\x98\x80 ") + std::string(1, '\0') +
        "end"},
       true},
  };
  for (const auto& call : cases) {
    auto frame = encode_call(call);
    ASSERT_TRUE(frame) << frame.error().text;
    // The prefix counts the body without its own four bytes.
    ASSERT_EQ(frame->substr(0, kFrameHeaderSize), header(frame->size() - kFrameHeaderSize));
    auto back = decode_call(body_of(*frame));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, call) << call.sel;
  }
}

// Covers no value, texts, both booleans and errors. The empty text must not come back as no value,
// and the error codes reach both ends of the signed 64-bit range.
TEST(CodecTest, RepliesTravelBothWays) {
  const Reply cases[] = {
      {1, Value{}},
      {2, Value{std::string("11.0")}},
      {3, Value{std::string("")}},
      {4, Value{true}},
      {5, Value{false}},
      {6, Value{ErrorValue{"TarvonicKit.Tarvonic.Error", 4, "vpn core load config error"}}},
      {7, Value{ErrorValue{"d", INT64_MIN, ""}}},
      {8, Value{ErrorValue{"d", INT64_MAX, "x"}}},
  };
  for (const auto& reply : cases) {
    auto frame = encode_reply(reply);
    ASSERT_TRUE(frame) << frame.error().text;
    auto back = decode_reply(body_of(*frame));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, reply) << reply.id;
  }
}

// Compares exact bytes, which a round trip can't do: an encoder and decoder that changed together
// would still agree. A missing argument is written as null, and "reply" is present even when
// false.
TEST(CodecTest, WireFormIsCompactJsonInFieldOrder) {
  auto call = encode_call({7, "stopTarvonicWithResultBack:", {std::nullopt, "a"}, false});
  std::string body =
      R"({"id":7,"sel":"stopTarvonicWithResultBack:","args":[null,"a"],"reply":false})";
  EXPECT_EQ(*call, header(body.size()) + body);

  auto reply = encode_reply({7, ErrorValue{"D", 1, "t"}});
  body = R"({"id":7,"value":{"domain":"D","code":1,"description":"t"}})";
  EXPECT_EQ(*reply, header(body.size()) + body);
}

// 0xff never occurs in UTF-8, and 0xc3 opens a two-byte character whose second byte is missing.
// Both must come back as an error value from the encoder.
TEST(CodecTest, TextsThatAreNotUtf8AreRefusedBeforeSending) {
  auto call = encode_call({1, "echo", {std::string("\xff\xfe")}, true});
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind, ErrorKind::InvalidInput);
  auto reply = encode_reply({1, Value{std::string("\xc3")}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ErrorKind::InvalidInput);
}

TEST(CodecTest, BodyLimitHoldsExactlyAndOneByteOver) {
  auto empty = encode_call({1, "writePFConfig:resultBack:", {std::string()}, true});
  // The size of everything but the text. Each 'r' needs no escaping and adds one byte, so filling
  // up with kMaxFrameBody - overhead of them lands exactly on the limit.
  std::size_t overhead = empty->size() - kFrameHeaderSize;
  Call at_limit{1, "writePFConfig:resultBack:", {std::string(kMaxFrameBody - overhead, 'r')}, true};

  auto frame = encode_call(at_limit);
  ASSERT_TRUE(frame) << frame.error().text;
  EXPECT_EQ(frame->size(), kFrameHeaderSize + kMaxFrameBody);
  // The reader must accept the same largest size that the encoder lets out.
  FrameReader reader;
  reader.feed(*frame);
  auto body = reader.next();
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(*decode_call(**body), at_limit);

  // One more byte in the text makes the body one byte too long.
  at_limit.args[0]->push_back('r');
  auto over = encode_call(at_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::FrameTooLarge);
}

// What a stream of bytes gives: the bodies in order, then the error that ends it (from `next`,
// or from `finish` at the end of the stream).
struct StreamCase {
  std::string name;
  std::vector<std::string> chunks;
  // Only the sizes are compared, so an empty body shows up as a 0 and not as a missing entry.
  std::vector<std::size_t> body_sizes;
  ErrorKind end;
};

// Feeds each case chunk by chunk. A length over the limit must be refused from the header alone,
// without waiting for a body. A stream that stops inside a header or body ends as Truncated, and
// one that stops between frames as Closed.
TEST(CodecTest, FrameReaderCutsStreams) {
  std::string small = header(2) + "{}";
  std::string big = header(kMaxFrameBody) + std::string(kMaxFrameBody, ' ');
  std::vector<std::string> bytewise;
  // Six chunks of one character: four of header, two of body.
  for (char c : small) bytewise.emplace_back(1, c);
  const StreamCase cases[] = {
      {"nothing", {}, {}, ErrorKind::Closed},
      {"two frames in one read", {small + small}, {2, 2}, ErrorKind::Closed},
      {"one byte at a time", bytewise, {2}, ErrorKind::Closed},
      {"exactly the limit", {big}, {kMaxFrameBody}, ErrorKind::Closed},
      {"one byte over the limit, header alone",
       {header(kMaxFrameBody + 1)},
       {},
       ErrorKind::FrameTooLarge},
      {"largest length", {header(UINT32_MAX) + "xx"}, {}, ErrorKind::FrameTooLarge},
      {"a length with no body", {header(10)}, {}, ErrorKind::Truncated},
      {"a body cut short", {small + header(10) + "{\"id\""}, {2}, ErrorKind::Truncated},
      {"half a header", {std::string("\0\0", 2)}, {}, ErrorKind::Truncated},
      {"an empty body", {header(0)}, {0}, ErrorKind::Closed},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    std::vector<std::size_t> sizes;
    std::optional<ErrorKind> end;
    for (const auto& chunk : c.chunks) {
      reader.feed(chunk);
      // One chunk may complete several frames, so the reader is emptied before the next chunk. An
      // empty optional means it needs more bytes; an error stops the reading for good.
      while (!end) {
        auto body = reader.next();
        if (!body) {
          end = body.error().kind;
        } else if (*body) {
          sizes.push_back((*body)->size());
        } else {
          break;
        }
      }
    }
    // finish() is asked only if next() has not already failed, since the first error is the one
    // that counts.
    if (!end) end = reader.finish().kind;
    EXPECT_EQ(sizes, c.body_sizes) << c.name;
    EXPECT_EQ(*end, c.end) << c.name;
  }
}

// Takes broken JSON, JSON that is no object, and objects with a field missing or of the wrong
// type. Ids must be whole and not negative, and an error's code must fit a signed 64-bit number,
// which 18446744073709551615 does not.
TEST(CodecTest, BodiesOfTheWrongShapeAreBadFrames) {
  // 100000 levels deep: the decoder must return an error here and not run out of stack.
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const std::string calls[] = {
      "",
      "not json",
      "\x80\x81",
      "{\"id\":1,\"sel\":\"a\",\"args\":[],\"reply\":true",
      "[1,2]",
      "null",
      nested,
      R"({"sel":"a","args":[],"reply":true})",
      R"({"id":-1,"sel":"a","args":[],"reply":true})",
      R"({"id":1.5,"sel":"a","args":[],"reply":true})",
      R"({"id":"1","sel":"a","args":[],"reply":true})",
      R"({"id":1,"sel":7,"args":[],"reply":true})",
      R"({"id":1,"sel":"","args":[],"reply":true})",
      R"({"id":1,"args":[],"reply":true})",
      R"({"id":1,"sel":"a","args":"x","reply":true})",
      R"({"id":1,"sel":"a","args":[1],"reply":true})",
      R"({"id":1,"sel":"a","args":[true],"reply":true})",
      R"({"id":1,"sel":"a","args":[["x"]],"reply":true})",
      R"({"id":1,"sel":"a","args":[],"reply":"yes"})",
      R"({"id":1,"sel":"a","args":[],"reply":1})",
      R"({"id":1,"sel":"a","args":[]})",
  };
  for (const auto& body : calls) {
    auto call = decode_call(body);
    // Cut to 80 characters, as the nested body is 200000 long.
    ASSERT_FALSE(call) << body.substr(0, 80);
    EXPECT_EQ(call.error().kind, ErrorKind::BadFrame) << body.substr(0, 80);
  }

  // An error value must have exactly its three fields: one too few and one too many are both
  // refused.
  const std::string replies[] = {
      "",
      nested,
      R"({"value":null})",
      R"({"id":1})",
      R"({"id":1,"value":5})",
      R"({"id":1,"value":["a"]})",
      R"({"id":1,"value":{}})",
      R"({"id":1,"value":{"domain":"d","description":"t"}})",
      R"({"id":1,"value":{"domain":"d","code":"4","description":"t"}})",
      R"({"id":1,"value":{"domain":"d","code":4.5,"description":"t"}})",
      R"({"id":1,"value":{"domain":"d","code":18446744073709551615,"description":"t"}})",
      R"({"id":1,"value":{"domain":1,"code":4,"description":"t"}})",
      R"({"id":1,"value":{"domain":"d","code":4,"description":"t","extra":1}})",
  };
  for (const auto& body : replies) {
    auto reply = decode_reply(body);
    ASSERT_FALSE(reply) << body.substr(0, 80);
    EXPECT_EQ(reply.error().kind, ErrorKind::BadFrame) << body.substr(0, 80);
  }
}

}  // namespace
}  // namespace zyvra::ipc
