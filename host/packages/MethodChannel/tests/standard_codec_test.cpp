/*
 * Checks the codecs by their visible results: values and method messages go through encode and
 * decode, and fixed byte strings are compared with what is written or refused. `nestedSample`
 * supplies one value that mixes the kinds and serves both the round trip and the truncation test.
 * Input that must be refused is decoded from a `GuardedCopy`, so a reader that runs past the end
 * crashes the test instead of passing unnoticed. Most tests walk a table of cases and name the
 * failing one in the message.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <MethodChannel/standard_message_codec.hpp>
#include <MethodChannel/standard_method_codec.hpp>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace zyvra::method_channel {
namespace {

// A copy of `bytes` that ends where an unreadable page begins: a read past it faults.
class GuardedCopy {
 public:
  // Maps two pages, closes the second and places the bytes against the end of the first. With
  // 4096-byte pages, a 10-byte message starts at offset 4086 and its last byte sits at 4095. Both
  // throws happen while nothing is mapped, which matters because the destructor does not run for a
  // constructor that throws.
  explicit GuardedCopy(const Bytes& bytes) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Only one page is readable, so a longer message would have to start before the mapping.
    if (bytes.size() > page_) throw std::invalid_argument("longer than a page");
    base_ = static_cast<std::uint8_t*>(
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    mprotect(base_ + page_, page_, PROT_NONE);
    start_ = base_ + page_ - bytes.size();
    // An empty vector may hand out a null `data()`, which `memcpy` must not be given even for zero
    // bytes. `start_` then points at the closed page itself, so reading a single byte faults.
    if (!bytes.empty()) std::memcpy(start_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  ~GuardedCopy() { munmap(base_, 2 * page_); }
  // A second owner of the same mapping would unmap it twice.
  GuardedCopy(const GuardedCopy&) = delete;
  GuardedCopy& operator=(const GuardedCopy&) = delete;
  // The view points into the mapping and is valid only while this object lives.
  std::span<const std::uint8_t> span() const { return {start_, size_}; }

 private:
  std::size_t page_ = 0;
  // Start of the whole mapping, kept apart from `start_` because `munmap` needs the address that
  // `mmap` returned.
  std::uint8_t* base_ = nullptr;
  std::uint8_t* start_ = nullptr;
  std::size_t size_ = 0;
};

// The keys are deliberately unsorted, since maps compare with their order and a codec that sorted
// them would fail. `1 << 40` does not fit 32 bits, and the text has characters of more than one
// byte. The encoded form has to stay within one page, as the truncation test puts it in a
// `GuardedCopy`.
Value nestedSample() {
  return Map{{"z", 1},
             {"a", Map{{"list", List{"eth0", "wlp2s0"}}, {"real", 2.5}, {"empty", Map{}}}},
             {"bytes", Bytes{0, 1, 254, 255}},
             {"none", nullptr},
             {"flags", List{true, false, List{}}},
             {"big", std::int64_t{1} << 40},
             {"text", "grüße"}};
}

TEST(StandardMessageCodec, EveryKindRoundTripsAsItsOwnKind) {
  // The values sit on the edges of the encoding. The largest 32-bit integer plus one needs the
  // wide form, and is widened before the addition so that it cannot overflow. Text lengths of 253
  // and 254 lie on either side of the one-byte size, and 70,000 needs the four-byte size.
  const std::vector<Value> values = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int32_t>::min(),
      std::numeric_limits<std::int32_t>::max(),
      std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1,
      std::numeric_limits<std::int64_t>::min(),
      1.0,
      -0.0,
      1e300,
      "",
      "UI startConnect",
      std::string(253, 'a'),
      std::string(254, 'b'),
      std::string(70'000, 'c'),
      Bytes{},
      Bytes(300, 7),
      List{},
      List{1, 1.0, "1", List{nullptr}},
      Map{},
      nestedSample(),
  };
  for (const auto& value : values) {
    const auto encoded = StandardMessageCodec::encodeMessage(value);
    const auto decoded = StandardMessageCodec::decodeMessage(encoded);
    // Ends the test on a failure, because the lines below dereference the result. `error()` is
    // evaluated only when the check fails, which is when it may be read.
    ASSERT_TRUE(decoded) << describe(value) << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, value) << describe(value);
    EXPECT_EQ(decoded->kind(), value.kind()) << describe(value);
  }
}

TEST(StandardMessageCodec, IntegerAndDoubleStayApart) {
  const auto one = StandardMessageCodec::decodeMessage(StandardMessageCodec::encodeMessage(1));
  const auto real = StandardMessageCodec::decodeMessage(StandardMessageCodec::encodeMessage(1.0));
  ASSERT_TRUE(one && real);
  EXPECT_NE(*one, *real);
  ASSERT_NE(one->asInt(), nullptr);
  EXPECT_EQ(one->asDouble(), nullptr);
  ASSERT_NE(real->asDouble(), nullptr);
  EXPECT_EQ(real->asInt(), nullptr);
}

TEST(StandardMessageCodec, MapsKeepTheirOrder) {
  const auto decoded = StandardMessageCodec::decodeMessage(
      StandardMessageCodec::encodeMessage(Map{{"z", 1}, {"a", 2}, {"m", 3}}));
  ASSERT_TRUE(decoded);
  std::vector<std::string> keys;
  for (const auto& entry : decoded->asMap()->entries()) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  // Same entries in another order: this shows that the comparison itself sees order, without which
  // the round-trip checks would not prove that order is kept.
  EXPECT_NE(*decoded, Value(Map{{"a", 2}, {"z", 1}, {"m", 3}}));
}

// The wire form itself, so that another implementation of the codec reads what we write.
TEST(StandardMessageCodec, WireForm) {
  struct Case {
    Value value;
    Bytes bytes;
  };
  // Integers are little-endian in two's complement, so -2 becomes fe ff ff ff. In the list case
  // the double's tag is at offset 2, five zero bytes fill offsets 3 to 7, and the eight bytes of
  // 1.0 start at offset 8.
  const std::vector<Case> cases = {
      {nullptr, {0}},
      {true, {1}},
      {false, {2}},
      {1, {3, 1, 0, 0, 0}},
      {-2, {3, 0xfe, 0xff, 0xff, 0xff}},
      {std::int64_t{1} << 32, {4, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"ab", {7, 2, 'a', 'b'}},
      {Bytes{9}, {8, 1, 9}},
      // The double is aligned to eight bytes from the start of the message.
      {List{1.0}, {12, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {Map{{"k", nullptr}}, {13, 1, 7, 1, 'k', 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StandardMessageCodec::encodeMessage(c.value), c.bytes) << describe(c.value);
  }
  // Sizes of 254 and more take a marker and two bytes, from 65536 four.
  const auto medium = StandardMessageCodec::encodeMessage(std::string(300, 'x'));
  // 300 is 0x012c, written low byte first as 2c 01 after the marker 254.
  EXPECT_EQ(Bytes(medium.begin(), medium.begin() + 4), (Bytes{7, 254, 0x2c, 0x01}));
  const auto large = StandardMessageCodec::encodeMessage(Bytes(65'536, 0));
  // 65536 is 0x00010000, so its four bytes after the marker 255 are 0, 0, 1, 0.
  EXPECT_EQ(Bytes(large.begin(), large.begin() + 6), (Bytes{8, 255, 0, 0, 1, 0}));
}

TEST(StandardMessageCodec, EveryTruncationIsRefusedWithinTheBuffer) {
  const auto whole = StandardMessageCodec::encodeMessage(nestedSample());
  // Starts at zero, so the empty prefix is covered, and stops one byte short of the whole message.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    GuardedCopy copy(Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
    const auto decoded = StandardMessageCodec::decodeMessage(copy.span());
    EXPECT_FALSE(decoded) << "prefix of " << length << " bytes";
  }
  // The complete message must still decode against the closed page, which shows that the reader
  // needs no byte beyond it.
  GuardedCopy copy(whole);
  EXPECT_TRUE(StandardMessageCodec::decodeMessage(copy.span()));
}

TEST(StandardMessageCodec, MalformedMessagesAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
    // Where the reader must report the fault, counted from the start of the message.
    std::size_t offset;
  };
  // A bad tag is reported at the tag itself, an oversized length or count just after its size
  // field. For the text, the size takes bytes 1 to 5, so the offset is 6. The map claims three
  // entries, which need at least six bytes while four remain, and is refused at offset 2 before
  // its first key is read.
  const std::vector<Case> cases = {
      {"unknown tag", {99}, 0},
      {"typed-array tag we do not carry", {9, 0}, 0},
      {"unknown tag inside a list", {12, 2, 0, 5}, 3},
      {"text longer than the message", {7, 255, 0xff, 0xff, 0xff, 0x7f, 'a'}, 6},
      {"bytes longer than the message", {8, 254, 0xff, 0xff, 1, 2, 3}, 4},
      {"list count beyond the message", {12, 255, 0xff, 0xff, 0xff, 0xff}, 6},
      {"map count beyond the message", {13, 3, 7, 1, 'k', 0}, 2},
      {"map key that is not a text", {13, 1, 3, 1, 0, 0, 0, 0}, 2},
      {"trailing byte", {0, 0}, 1},
      {"empty message", {}, 0},
  };
  for (const auto& c : cases) {
    GuardedCopy copy(c.bytes);
    const auto decoded = StandardMessageCodec::decodeMessage(copy.span());
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().offset, c.offset) << c.what << ": " << decoded.error().message;
    EXPECT_FALSE(decoded.error().message.empty()) << c.what;
  }
}

TEST(StandardMessageCodec, NestingIsBounded) {
  Value fits = nullptr;
  // Wraps a null in exactly `kMaxDepth` lists, the deepest nesting that is still accepted.
  for (int i = 0; i < MessageReader::kMaxDepth; ++i) fits = List{fits};
  EXPECT_TRUE(StandardMessageCodec::decodeMessage(StandardMessageCodec::encodeMessage(fits)));

  const Value tooDeep = List{fits};
  const auto refused =
      StandardMessageCodec::decodeMessage(StandardMessageCodec::encodeMessage(tooDeep));
  ASSERT_FALSE(refused);
  // Each one-element list costs two bytes, tag and count. The null inside `kMaxDepth + 1` lists
  // therefore lies at twice that number, and that is where the refusal is reported.
  EXPECT_EQ(refused.error().offset, 2u * (MessageReader::kMaxDepth + 1));
}

TEST(StandardMethodCodec, CallsAndEnvelopesRoundTrip) {
  const MethodCall call{"startConnect", Map{{"config", "[tun]"}, {"aesKey", "k"}}};
  const auto decodedCall =
      StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
  ASSERT_TRUE(decodedCall);
  EXPECT_EQ(*decodedCall, call);

  // Covers the three alternatives of a reply, including a null result and an error without message
  // or with structured details.
  const std::vector<MethodReply> replies = {
      Value(),
      Value(true),
      Value(List{"a"}),
      MethodError{"START_CONNET_FAILED", "Start connect failed", "vpn config not exist"},
      MethodError{"E", std::nullopt, Map{{"n", 1}}},
      NotImplemented{}};
  for (const auto& reply : replies) {
    Bytes envelope;
    // Each alternative has its own encoder, but one decoder reads them all and must recover which
    // alternative was sent. The last branch is left with `NotImplemented`.
    if (auto* value = std::get_if<Value>(&reply)) {
      envelope = StandardMethodCodec::encodeSuccessEnvelope(*value);
    } else if (auto* error = std::get_if<MethodError>(&reply)) {
      envelope = StandardMethodCodec::encodeErrorEnvelope(*error);
    } else {
      envelope = StandardMethodCodec::encodeNotImplementedEnvelope();
    }
    const auto decoded = StandardMethodCodec::decodeEnvelope(envelope);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, reply);
  }
}

TEST(StandardMethodCodec, MalformedCallsAndEnvelopesAreRefused) {
  // A call is a text followed by exactly one value. After the name `m`, one zero byte would
  // complete the message as a null argument, so no byte is too few and two are too many.
  const std::vector<Bytes> calls = {
      {},                  // nothing
      {3, 1, 0, 0, 0, 0},  // the name is no text
      {7, 1, 'm'},         // no argument
      {7, 1, 'm', 0, 0},   // trailing byte
  };
  for (const auto& bytes : calls) {
    GuardedCopy copy(bytes);
    EXPECT_FALSE(StandardMethodCodec::decodeMethodCall(copy.span()));
  }
  // Success is 0 and one value; an error is 1 followed by code, message and details. The message
  // may be null, so the last case fails only because nothing follows it.
  const std::vector<Bytes> envelopes = {
      {2, 0},                // unknown envelope
      {0},                   // success without a value
      {0, 0, 0},             // trailing byte
      {1, 0, 0, 0},          // the code is no text
      {1, 7, 1, 'E', 1, 0},  // the message is no text
      {1, 7, 1, 'E', 0},     // no details
  };
  for (const auto& bytes : envelopes) {
    GuardedCopy copy(bytes);
    EXPECT_FALSE(StandardMethodCodec::decodeEnvelope(copy.span()));
  }
}

TEST(ValueText, RendersAsTheSystemPrintsValues) {
  struct Case {
    Value value;
    std::string text;
  };
  // A text stands bare on its own but is quoted inside a list or map. A whole double keeps its
  // ".0", which tells it from an integer, and an empty map differs from an empty list by its
  // colon.
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {"en", "en"},
      {true, "true"},
      {42, "42"},
      {2.5, "2.5"},
      {1.0, "1.0"},
      {List{}, "[]"},
      {List{"eth0", "wlp2s0"}, R"(["eth0", "wlp2s0"])"},
      {Map{}, "[:]"},
      {Map{{"bsdName", "eth0"}, {"timestamp", 1.5}}, R"(["bsdName": "eth0", "timestamp": 1.5])"},
      {Bytes{1, 2}, "2 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.text);
}

}  // namespace
}  // namespace zyvra::method_channel
