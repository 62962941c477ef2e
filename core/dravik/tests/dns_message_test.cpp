/*
 * Checks DNS names and messages in both directions: text to labels, messages to wire bytes, and
 * wire bytes back to messages. Hand-built wires come from `header`, `kQuestion` and `cat`, so
 * compression offsets in the byte lists count from the start of the 12-byte header. The encoder is
 * held to a second, simple compressor byte for byte as well as to round trips. Malformed wires
 * must all fail with InvalidData, and sizes are probed on both sides of their limits.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dravik/dns/message.hpp"

namespace tarvonic::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// For text known to be good; tests of bad text call `from_text` themselves to look at the error.
Name name(std::string_view text) { return Name::from_text(text).value(); }

// A 12-byte header with a fixed id and the flags of a plain response: 0x81 is response plus
// recursion desired, 0x80 is recursion available with code NoError. Only the low byte of each
// count is written, so counts must stay at 255 or below.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0x12, 0x34,
          0x81, 0x80,
          0,    static_cast<std::uint8_t>(qd),
          0,    static_cast<std::uint8_t>(an),
          0,    static_cast<std::uint8_t>(ns),
          0,    static_cast<std::uint8_t>(ar)};
}

// Joins the parts in order with nothing between them, so a part's offset is the sum of the sizes
// before it.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "www.example.com" at offset 12, followed by type A, class IN.
const Bytes kQuestion = {3,   'w', 'w', 'w', 7,   'e', 'x', 'a', 'm', 'p', 'l',
                         'e', 3,   'c', 'o', 'm', 0,   0,   1,   0,   1};

TEST(DnsNameTest, TextForms) {
  struct Case {
    std::string_view text;
    std::string to_text;
    std::size_t labels;
  };
  const Case cases[] = {
      {"example.com", "example.com", 2},
      {"example.com.", "example.com.", 2},
      {".", ".", 0},
      {"", "", 0},
      {"a\\.b.c", "a\\.b.c", 2},
      {"a\\032b", "a\\032b", 1},
      {"A\\\\B", "A\\\\B", 1},
  };
  for (const auto& c : cases) {
    auto n = Name::from_text(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error().text();
    EXPECT_EQ(n->to_text(), c.to_text);
    EXPECT_EQ(n->labels().size(), c.labels) << c.text;
  }
  // An escape of three digits is a decimal byte value: \032 is byte 32, a space, inside a single
  // label.
  EXPECT_EQ(name("a\\032b").labels()[0], "a b");
  EXPECT_TRUE(name("Example.COM").eq_ignore_case(name("example.com.")));
  EXPECT_FALSE(name("example.com").eq_ignore_case(name("example.org")));
  // The key folds case and drops the final dot, so the absolute and relative spellings of a name
  // share one key.
  EXPECT_EQ(name("WWW.Example.com.").folded_key(), "www.example.com");
  // One label holding a dot keys apart from the two labels it reads like.
  EXPECT_EQ(name("Poison2\\.test.").folded_key(), "poison2\\.test");
  EXPECT_NE(name("poison2\\.test.").folded_key(), name("poison2.test.").folded_key());
}

TEST(DnsNameTest, RefusesBadText) {
  // One byte over the 63 a label may have; the six upper bits of the length byte's range end there
  // because its top two bits mark pointers.
  std::string long_label(64, 'a');
  std::string long_name;
  // Each label is legal by itself, but five of them take 5 * 64 + 1 = 321 bytes, past the limit of
  // 255 for a whole name.
  for (int i = 0; i < 5; ++i) long_name += std::string(63, 'b') + ".";
  // The escapes fail in three ways: nothing after the backslash, two digits where three are
  // needed, and 256, which doesn't fit in a byte.
  for (std::string bad : {std::string("a..b"), std::string(".a"), std::string("a\\"),
                          std::string("a\\25"), std::string("a\\256"), long_label, long_name}) {
    auto n = Name::from_text(bad);
    EXPECT_FALSE(n) << bad;
    // EXPECT_FALSE lets the test go on, so this guard keeps `error()` from being asked of a name
    // that parsed.
    if (!n) {
      EXPECT_EQ(n.error().kind(), ErrorKind::InvalidData);
    }
  }
  // 4 labels of 63 bytes: 4 * 64 + 1 = 257 bytes on the wire; 3 of 63 and one of 61 fit exactly.
  std::string fits = std::string(63, 'c') + "." + std::string(63, 'c') + "." +
                     std::string(63, 'c') + "." + std::string(61, 'c');
  ASSERT_TRUE(Name::from_text(fits));
  // Three labels take 3 * 64 = 192 bytes, the last takes 62 and the root byte one more: 255.
  EXPECT_EQ(Name::from_text(fits)->wire_len(), 255u);
}

TEST(DnsMessageTest, RoundTripKeepsEveryField) {
  Message m;
  // The flags mix true and false, so that a flag written to a neighbour's bit is likely to break
  // the equality below.
  m.header = Header{0xbeef, true,  OpCode::Query,         true, false, true, true, false,
                    true,   false, ResponseCode::NXDomain};
  m.queries.push_back({name("Example.com."), RecordType::HTTPS, DnsClass::IN});
  m.answers.push_back(
      Record::a(name("Example.com."), 300, boost::asio::ip::make_address_v4("192.0.2.1")));
  m.answers.push_back(
      Record::aaaa(name("example.com."), 60, boost::asio::ip::make_address_v6("2001:db8::1")));
  // CNAME data is a name: it must survive re-encoding without the source message.
  Bytes cname = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
  m.authorities.push_back({name("alias.example.com."), RecordType::CNAME, DnsClass::IN, 5, cname});
  // An OPT record has the root as its owner and carries a UDP payload size in the class field, so
  // a class without a name has to survive the trip as a number.
  m.additionals.push_back({Name(), RecordType::OPT, static_cast<DnsClass>(1232), 0, {}});

  auto wire = m.encode();
  ASSERT_TRUE(wire);
  auto back = Message::decode(*wire);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->answers[0].a_addr()->to_string(), "192.0.2.1");
  EXPECT_EQ(back->answers[1].aaaa_addr()->to_string(), "2001:db8::1");
  EXPECT_EQ(back->answers[0].debug(), "Example.com. 300 IN A 192.0.2.1");
  EXPECT_EQ(back->authorities[0].debug(), "alias.example.com. 5 IN CNAME www.example.com.");
  // Owner names repeat, so compression makes the message shorter than the names written out.
  EXPECT_LT(wire->size(), 12 + 17 + 4 + 2 * (13 + 10) + 4 + 10 + (19 + 10 + 17) + 11);
}

// The wire a plain compressor writes: every suffix of a name points at the first place it was
// written, matched byte for byte. The reference for the encoder, whatever it keeps its suffixes in.
Bytes reference_wire(const Message& m) {
  // Only questions and answers are counted and written, so this reference fits messages with no
  // authority or additional records. The id and flag bytes are overwritten next, with flags that
  // match a response with recursion desired and no other bit.
  Bytes out = header(static_cast<std::uint16_t>(m.queries.size()),
                     static_cast<std::uint16_t>(m.answers.size()));
  out[0] = static_cast<std::uint8_t>(m.header.id >> 8);
  out[1] = static_cast<std::uint8_t>(m.header.id);
  out[2] = 0x81;
  out[3] = 0x00;
  // Keyed by the exact labels, so "example.com" and "Example.com" are separate entries and the
  // case of each owner survives.
  std::map<std::vector<std::string>, std::uint16_t> seen;
  auto put_u16 = [&](unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  auto put_name = [&](const Name& n) {
    const auto& labels = n.labels();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // Goes from the whole name to ever shorter suffixes, so the first hit is the longest. With
      // "h1.example.com." at offset 12, "example.com" is recorded at 15, and a later
      // "h2.example.com." becomes the label h2 followed by 0xC00F.
      std::vector<std::string> suffix(labels.begin() + static_cast<std::ptrdiff_t>(i),
                                      labels.end());
      if (auto it = seen.find(suffix); it != seen.end()) {
        // The top two bits mark a pointer and 14 are left for the offset, so names pointed at must
        // start below 16384.
        put_u16(0xC000 | it->second);
        // A pointer ends the name, so the zero byte after the loop must not follow it.
        return;
      }
      seen.emplace(suffix, static_cast<std::uint16_t>(out.size()));
      out.push_back(static_cast<std::uint8_t>(labels[i].size()));
      out.insert(out.end(), labels[i].begin(), labels[i].end());
    }
    out.push_back(0);
  };
  for (const auto& q : m.queries) {
    put_name(q.name);
    put_u16(static_cast<unsigned>(q.type));
    put_u16(static_cast<unsigned>(q.dns_class));
  }
  for (const auto& r : m.answers) {
    put_name(r.name);
    put_u16(static_cast<unsigned>(r.type));
    put_u16(static_cast<unsigned>(r.dns_class));
    put_u16(r.ttl >> 16);
    put_u16(r.ttl & 0xffff);
    put_u16(static_cast<unsigned>(r.rdata.size()));
    // Copied unchanged, which is enough for address data; data that holds names would need a
    // decision about compression.
    out.insert(out.end(), r.rdata.begin(), r.rdata.end());
  }
  return out;
}

TEST(DnsMessageTest, CompressionMatchesAPlainCompressorForFewAndManyNames) {
  // Names that share suffixes, differ only in case (never compressed together), and repeat.
  auto name_at = [](int i) {
    const char* zones[] = {"example.com.", "Example.com.", "example.org.", "a.example.com."};
    // The two remainders together give 9 * 4 = 36 different owners, so only the run with 40
    // answers repeats an earlier answer's owner: answer 36 has the owner of answer 0.
    return name("h" + std::to_string(i % 9) + "." + zones[i % 4]);
  };
  for (int answers : {0, 1, 5, 6, 7, 15, 40}) {
    SCOPED_TRACE("answers " + std::to_string(answers));
    Message m;
    m.header.id = 0x0102;
    m.header.response = true;
    m.header.recursion_desired = true;
    m.queries.push_back({name("h1.example.com."), RecordType::A, DnsClass::IN});
    for (int i = 0; i < answers; ++i) {
      m.answers.push_back(
          Record::a(name_at(i), 60, boost::asio::ip::address_v4(static_cast<std::uint32_t>(i))));
    }
    auto wire = m.encode();
    ASSERT_TRUE(wire);
    // Round trips alone would also pass for an encoder that compresses less or not at all; equal
    // bytes rule that out.
    EXPECT_EQ(*wire, reference_wire(m));
    auto back = Message::decode(*wire);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
  }
}

TEST(DnsMessageTest, DecodesCompressedAnswerAndUncompressesRdata) {
  // Answer owner is a pointer to the question name; CNAME data ends in a pointer to "example.com".
  Bytes answer = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'c', 'd', 'n', 0xC0, 16};
  // Offset 16 is 12 for the header plus 4 for the "www" label, where "example.com" begins. The MX
  // data is two bytes of preference, then a pointer to the full question name.
  Bytes mx = {0xC0, 16, 0, 15, 0, 1, 0, 0, 0, 60, 0, 4, 0, 10, 0xC0, 12};
  auto m = Message::decode(cat({header(1, 2), kQuestion, answer, mx}));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->queries[0].name.to_text(), "www.example.com.");
  EXPECT_EQ(m->answers[0].name.to_text(), "www.example.com.");
  EXPECT_EQ(m->answers[0].debug(), "www.example.com. 60 IN CNAME cdn.example.com.");
  EXPECT_EQ(m->answers[1].debug(), "example.com. 60 IN MX 10 www.example.com.");
  // Offsets in the received data mean nothing in a new message, so this passes only if decoding
  // wrote the names in the CNAME and MX data out in full.
  auto again = Message::decode(m->encode().value());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
}

TEST(DnsMessageTest, RefusesMalformedInput) {
  Bytes big_name;  // 5 labels of 63 bytes: past 255 bytes
  for (int i = 0; i < 5; ++i) {
    big_name.push_back(63);
    big_name.insert(big_name.end(), 63, 'x');
  }
  big_name.push_back(0);
  // Question k is one 30-byte label and a pointer to question k-1: every pointer goes back, yet
  // the ninth name reaches 9 * 31 + 1 = 280 bytes.
  auto pointer_chain = [](int questions) {
    Bytes out = header(static_cast<std::uint16_t>(questions), 0);
    std::size_t prev = 0;
    for (int i = 0; i < questions; ++i) {
      std::size_t at = out.size();
      out.push_back(30);
      out.insert(out.end(), 30, 'y');
      if (i == 0) {
        out.push_back(0);
      } else {
        // The offset is split over two bytes, its upper six bits beside the pointer mark. Question
        // 0 starts at 12 and takes 31 + 1 + 4 = 36 bytes, so question 1 starts at 48 and question
        // 2 points there.
        out.push_back(static_cast<std::uint8_t>(0xC0 | (prev >> 8)));
        out.push_back(static_cast<std::uint8_t>(prev));
      }
      out.insert(out.end(), {0, 1, 0, 1});
      prev = at;
    }
    return out;
  };
  // Eight labels make 8 * 31 + 1 = 249 bytes, still legal. This shows that the chain of nine in
  // the table fails for its length and not for its pointers.
  ASSERT_TRUE(Message::decode(pointer_chain(8)));
  struct Case {
    std::string what;
    Bytes wire;
  };
  // Pointer targets are absolute: the first name is at 12, and in the two-name loop the first
  // question takes 8 bytes, which puts the second at 20. In the record cases the two bytes before
  // the data are its stated length, and the data is made to disagree with it or with its type.
  const Case cases[] = {
      {"empty", {}},
      {"short header", {0x12, 0x34, 0x01, 0x00, 0, 1, 0}},
      {"question missing", header(1, 0)},
      {"question cut in its type",
       cat({header(1, 0), Bytes(kQuestion.begin(), kQuestion.end() - 3)})},
      {"label runs past the end", cat({header(1, 0), {5, 'a', 'b'}})},
      {"answer count too large", cat({header(1, 3), kQuestion})},
      {"count far beyond the buffer", cat({header(1, 255, 255, 255), kQuestion})},
      {"pointer to itself", cat({header(1, 0), {0xC0, 12, 0, 1, 0, 1}})},
      {"pointer forward", cat({header(1, 0), {0xC0, 20, 0, 1, 0, 1, 0, 0}})},
      {"pointer loop through two names",
       cat({header(2, 0), {1, 'a', 0xC0, 20, 0, 1, 0, 1}, {1, 'b', 0xC0, 12, 0, 1, 0, 1}})},
      {"pointer cut in half", cat({header(1, 0), {0xC0}})},
      {"reserved label type", cat({header(1, 0), {0x40, 'a', 0, 0, 1, 0, 1}})},
      {"name over 255 bytes", cat({header(1, 0), big_name, {0, 1, 0, 1}})},
      {"name over 255 bytes through pointers", pointer_chain(9)},
      {"A record with 5 bytes",
       cat({header(1, 1), kQuestion, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5}})},
      {"rdata past the end",
       cat({header(1, 1), kQuestion, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2}})},
      {"CNAME name crosses its rdata length",
       cat({header(1, 1),
            kQuestion,
            {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 3, 'c', 'd', 'n', 0}})},
      {"CNAME data longer than its name",
       cat({header(1, 1), kQuestion, {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 3, 0xC0, 12, 7}})},
      {"MX cut before its name",
       cat({header(1, 1), kQuestion, {0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 1, 0, 1, 0}})},
  };
  for (const auto& c : cases) {
    auto m = Message::decode(c.wire);
    EXPECT_FALSE(m) << c.what;
    if (!m) {
      EXPECT_EQ(m.error().kind(), ErrorKind::InvalidData) << c.what;
    }
  }
}

TEST(DnsMessageTest, TrailingBytesAndZeroQuestionsAreAccepted) {
  // The counts in the header decide where reading stops; the two bytes after the question are
  // ignored.
  auto m = Message::decode(cat({header(1, 0), kQuestion, {0xde, 0xad}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->queries.size(), 1u);
  auto empty = Message::decode(header(0, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->queries.empty());
}

TEST(DnsMessageTest, EncodeRefusesOversizeMessages) {
  Message m;
  m.queries.push_back({name("example.com."), RecordType::TXT, DnsClass::IN});
  // Even with the owner cut to a two-byte pointer, a record takes 2 + 10 + 255 = 267 bytes. 300 of
  // them make 80100, past the 65535 a message may have, while 200 make 53400 and fit.
  for (int i = 0; i < 300; ++i) {
    m.answers.push_back({name("example.com."), RecordType::TXT, DnsClass::IN, 1, Bytes(255, 'a')});
  }
  auto wire = m.encode();
  ASSERT_FALSE(wire);
  m.answers.resize(200);
  EXPECT_TRUE(m.encode());
}

TEST(DnsMessageTest, TypeNames) {
  EXPECT_EQ(type_name(RecordType::A), "A");
  EXPECT_EQ(type_name(RecordType::HTTPS), "HTTPS");
  EXPECT_EQ(type_name(RecordType::SVCB), "SVCB");
  // A type without a name is written as its decimal number, and a class is treated alike.
  EXPECT_EQ(type_name(static_cast<RecordType>(4242)), "4242");
  EXPECT_EQ(class_name(static_cast<DnsClass>(1232)), "1232");
}

}  // namespace
}  // namespace tarvonic::dns
