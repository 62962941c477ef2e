/*
 * Checks the DNS message codec byte by byte, with messages written as hex text. The writing tests
 * fill a DNSRR and compare the hex of serialize() with the expected bytes; the reading tests join
 * header(), a question and records and pass the bytes to deserialize(). parseCapturing() also
 * collects standard output, because the reader reports a record it does not support by printing a
 * line. Compression pointers count from the start of the message, so the offsets in the tables
 * hold only while the header takes 12 bytes and the a.bc question 10.
 */
#include "Utils/dns_codec.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "dns_test_bytes.hpp"

namespace zyvra {
namespace {

using testing::bytesFromHex;
using testing::hexOf;

// The header of an answer without error: ID 1234, QR RD RA, then the four counts.
std::string header(int qd, int an) {
  // The text makes 12 bytes, so a name behind it starts at offset 12 (0C). With kQuestionABC
  // added, the question fills offsets 12 to 21 and the first answer starts at 22. The four-digit
  // width matters: bytesFromHex() pairs digits, so a shorter count would shift what follows.
  return fmt::format("12 34 81 80 {:04X} {:04X} 0000 0000", qd, an);
}
// The question a.bc A IN at offset 12.
constexpr std::string_view kQuestionABC = "01 61 02 62 63 00 0001 0001";

DNSRR parse(const std::string& hex) { return DNSRR::deserialize(bytesFromHex(hex)); }

// Deserializes while capturing standard output.
DNSRR parseCapturing(const std::string& hex, std::string& out) {
  ::testing::internal::CaptureStdout();
  DNSRR rr = parse(hex);
  out = ::testing::internal::GetCapturedStdout();
  return rr;
}

TEST(DNSCodecTest, SerializesTheHeaderAndQuestions) {
  DNSRR rr;
  rr.ID = 0xAAAA;
  rr.RD = true;
  rr.Questions.push_back({"a.bc", rawValue(DNSType::A), 1});
  // RD is the 0100 bit of the flags word. The name becomes length-prefixed labels, 01 61 and 02 62
  // 63, closed by a zero byte, with type 1 and class 1 behind it.
  EXPECT_EQ(hexOf(rr.serialize()),
            "AA AA 01 00 00 01 00 00 00 00 00 00 01 61 02 62 63 00 00 01 00 01");

  // The question count comes from the list; the other counts go out as they stand, no answers.
  DNSRR counts;
  counts.ID = 1;
  counts.QDCount = 7;
  counts.ANCount = 2;
  counts.NSCount = 3;
  counts.ARCount = 4;
  counts.Answers.push_back({"x", 1, 1, 60, 4, "192.0.2.1"});
  // The 7 in QDCount does not reach the wire: the question list is empty, so 0000 goes out, while
  // 2, 3 and 4 pass unchanged. The output stops at 12 bytes although Answers holds a record.
  EXPECT_EQ(hexOf(counts.serialize()), "00 01 00 00 00 00 00 02 00 03 00 04");

  DNSRR flags;
  flags.ID = 0x0102;
  flags.QR = flags.AA = flags.TC = flags.RA = true;
  flags.Opcode = 2;
  flags.Z = 5;
  flags.ResponseCode = 3;
  // High byte: QR 80, Opcode 2 shifted by three gives 10, AA 04 and TC 02, together 96. Low byte:
  // RA 80, Z 5 shifted by four gives 50, and the code 3, together D3.
  EXPECT_EQ(hexOf(flags.serialize()), "01 02 96 D3 00 00 00 00 00 00 00 00");
}

TEST(DNSCodecTest, EmptyLabelsAreDropped) {
  const struct {
    std::string domain;
    std::string name;
  } cases[] = {
      {"a.bc", "01 61 02 62 63 00"},
      {".a.bc", "01 61 02 62 63 00"},
      {"a.bc.", "01 61 02 62 63 00"},
      {"a..bc", "01 61 02 62 63 00"},
      {"", "00"},
      {"...", "00"},
      {"é", "02 C3 A9 00"},
  };
  for (const auto& c : cases) {
    DNSRR rr;
    // The length byte counts UTF-8 bytes, not characters, so é goes out with length 2. A name made
    // of dots alone leaves just the closing zero byte.
    rr.Questions.push_back({c.domain, 16, 1});
    EXPECT_EQ(hexOf(rr.serialize()),
              "00 00 00 00 00 01 00 00 00 00 00 00 " + c.name + " 00 10 00 01")
        << '"' << c.domain << '"';
  }
}

TEST(DNSCodecTest, SerializeRefusesWhatItCannotEncode) {
  DNSRR rr;
  // A label's length is written as one byte, so 256 does not fit and serialize() throws; 255 is
  // the longest label it writes.
  rr.Questions.push_back({std::string(256, 'a'), 1, 1});
  EXPECT_THROW(rr.serialize(), std::length_error);
  rr.Questions[0].Domain = std::string(255, 'a');
  EXPECT_EQ(rr.serialize().size(), 12u + 1 + 255 + 1 + 4);
}

TEST(DNSCodecTest, TypesFromRawValues) {
  EXPECT_EQ(dnsTypeFromRaw(0), std::nullopt);
  EXPECT_EQ(dnsTypeFromRaw(17), std::nullopt);
  EXPECT_EQ(dnsTypeFromRaw(28), std::nullopt);
  EXPECT_EQ(dnsTypeFromRaw(1), DNSType::A);
  EXPECT_EQ(dnsTypeFromRaw(10), DNSType::NULL_);
  EXPECT_EQ(dnsTypeFromRaw(16), DNSType::TXT);
  // The dereference needs a value for each number from 1 to 16, so the loop relies on a range
  // without gaps.
  for (std::uint16_t raw = 1; raw <= 16; ++raw) EXPECT_EQ(rawValue(*dnsTypeFromRaw(raw)), raw);
}

TEST(DNSCodecTest, RoundTripsQuestions) {
  DNSRR rr;
  rr.ID = 0xBEEF;
  rr.RD = true;
  rr.Questions = {{"example.test", 1, 1}, {"t.example.test", 16, 1}, {"", 5, 255}};
  DNSRR back = DNSRR::deserialize(rr.serialize());
  // deserialize() takes the count from the header, while serialize() leaves the one in rr
  // untouched, so it is set by hand before the two are compared. The third question has the empty
  // name, a single zero byte on the wire.
  rr.QDCount = 3;
  EXPECT_EQ(back, rr);
}

TEST(DNSCodecTest, ReadsAnswers) {
  // A (a.bc), CNAME (name pointing at the question, data "www" + pointer), TXT with two strings.
  const std::string message = header(1, 3) + std::string(kQuestionABC) +
                              "C0 0C 0001 0001 00000E10 0004 C0 00 02 01"
                              "C0 0C 0005 0001 0000003C 0006 03 77 77 77 C0 0C"
                              "C0 0C 0010 0001 00000001 000A 03 6F 6E 65 05 74 77 6F 6F 6F";
  std::string out;
  DNSRR rr = parseCapturing(message, out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(rr.ID, 0x1234);
  EXPECT_TRUE(rr.QR && rr.RD && rr.RA);
  EXPECT_FALSE(rr.AA || rr.TC);
  ASSERT_EQ(rr.Questions.size(), 1u);
  EXPECT_EQ(rr.Questions[0], (DNSQuestion{"a.bc", 1, 1}));
  ASSERT_EQ(rr.Answers.size(), 3u);
  EXPECT_EQ(rr.Answers[0], (DNSResource{"a.bc", 1, 1, 3600, 4, "192.0.2.1"}));
  // The length field keeps the 6 bytes on the wire, although the name read through the pointer has
  // 8 characters.
  EXPECT_EQ(rr.Answers[1], (DNSResource{"a.bc", 5, 1, 60, 6, "www.a.bc"}));
  // The data length 000A covers both strings, 1 + 3 and 1 + 5 bytes, but RData takes the first one
  // alone.
  EXPECT_EQ(rr.Answers[2], (DNSResource{"a.bc", 16, 1, 1, 10, "one"}));
}

TEST(DNSCodecTest, AnErrorCodeLeavesOnlyTheHeader) {
  // The low flags byte 83 carries RA and the code 3. One question is announced and really follows,
  // yet the nonzero code makes the reader leave the counts at zero and the lists empty.
  DNSRR rr = parse("AA AA 81 83 0001 0000 0000 0000" + std::string(kQuestionABC));
  EXPECT_EQ(rr.ID, 0xAAAA);
  EXPECT_EQ(rr.ResponseCode, 3);
  EXPECT_EQ(rr.QDCount + rr.ANCount + rr.NSCount + rr.ARCount, 0);
  EXPECT_TRUE(rr.Questions.empty());
  EXPECT_TRUE(rr.Answers.empty());
}

TEST(DNSCodecTest, ReadsCompressedNames) {
  // In C0 0E the two top bits mark a pointer and the rest is the offset, 14, where the label bc
  // starts. 40 has just one of those bits set and is taken as a plain length of 64. The byte FF
  // comes back as a backslash and its decimal value.
  const struct {
    const char* what;
    std::string answerName;
    std::string domain;
  } cases[] = {
      // The name is 5 bytes long: the A record behind it still reads right.
      {"labels then a pointer", "02 78 79 C0 0C", "xy.a.bc"},
      // Offset 17 is the zero byte that ends a.bc.
      {"a pointer to the empty name", "02 78 79 C0 11", "xy."},
      {"a pointer alone", "C0 0E", "bc"},
      {"a label above 63", "40" + std::string(128, '7') + "00", std::string(64, 'w')},
      {"bytes outside ASCII", "02 FF 41 00", "\\255A"},
  };
  for (const auto& c : cases) {
    DNSRR rr = parse(header(1, 1) + std::string(kQuestionABC) + c.answerName +
                     "0001 0001 00000000 0004 0A 00 00 01");
    ASSERT_EQ(rr.Answers.size(), 1u) << c.what;
    EXPECT_EQ(rr.Answers[0].Domain, c.domain) << c.what;
    // The address shows that the name's length on the wire was counted right: one byte off, and
    // the type, length and data behind it would be misread.
    EXPECT_EQ(rr.Answers[0].RData, "10.0.0.1") << c.what;
  }
}

TEST(DNSCodecTest, TextRecords) {
  // The number that opens the data is the record's data length; the reader must move on by it even
  // when the text kept is shorter. Bytes that are not UTF-8 become U+FFFD, one for the cut
  // two-byte sequence. The literal is split before "b" because a hex escape would swallow that
  // letter as another digit.
  const struct {
    const char* what;
    std::string data;
    std::string rdata;
  } cases[] = {
      {"two strings", "0006 02 68 69 02 79 6F", "hi"},
      {"an empty first string", "0003 00 01 61", ""},
      {"no string at all", "0000", ""},
      {"bad UTF-8", "0004 03 61 FF 62",
       "a\xEF\xBF\xBD"
       "b"},
      {"a cut UTF-8 sequence", "0003 02 E2 82", "\xEF\xBF\xBD"},
      {"UTF-8", "0003 02 C3 A9", "é"},
  };
  for (const auto& c : cases) {
    // A second record behind proves that reading went on after the data.
    DNSRR rr = parse(header(1, 2) + std::string(kQuestionABC) + "C0 0C 0010 0001 00000000" +
                     c.data + "C0 0C 0001 0001 00000000 0004 01 02 03 04");
    ASSERT_EQ(rr.Answers.size(), 2u) << c.what;
    EXPECT_EQ(rr.Answers[0].RData, c.rdata) << c.what;
    EXPECT_EQ(rr.Answers[1].RData, "1.2.3.4") << c.what;
  }
}

TEST(DNSCodecTest, UnreadTypesPrintALineAndKeepWhatWasRead) {
  // The printed type is decimal, so 001C gives 28. Type 1 is refused here as well: its data is 16
  // bytes long, not the 4 of an address.
  const struct {
    std::string record;
    std::string line;
  } cases[] = {
      {"C0 0C 0001 0001 00000000 0010 " + std::string(32, '0'), "TYPE 1 DOES NOT SUPPORT YET\n"},
      {"C0 0C 001C 0001 00000000 0010 " + std::string(32, '0'), "TYPE 28 DOES NOT SUPPORT YET\n"},
      {"C0 0C 0002 0001 00000000 0002 C0 0C", "TYPE 2 DOES NOT SUPPORT YET\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    DNSRR rr = parseCapturing(header(1, 3) + std::string(kQuestionABC) +
                                  "C0 0C 0001 0001 00000000 0004 01 02 03 04" + c.record +
                                  "C0 0C 0001 0001 00000000 0004 05 06 07 08",
                              out);
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(rr.ANCount, 3);
    // The record before the unread one is kept, and the valid one behind it is not reached.
    // ANCount can therefore be larger than the list.
    ASSERT_EQ(rr.Answers.size(), 1u);
    EXPECT_EQ(rr.Answers[0].RData, "1.2.3.4");
  }
}

// Broken messages end the parse with what was read; the counts stay as the header gave them.
TEST(DNSCodecTest, BrokenMessagesEndWithWhatWasRead) {
  // A field cut in the middle stays zero: three bytes give the ID but no flags, and half a count
  // leaves that count 0. A question or record cut short is not added in part. A TXT string of
  // length 5 inside data of length 2 ends the parse even though a whole A record follows.
  const struct {
    const char* what;
    std::string message;
    std::uint16_t id;
    std::uint16_t qd;
    std::uint16_t an;
    std::size_t questions;
    std::size_t answers;
  } cases[] = {
      {"empty", "", 0, 0, 0, 0, 0},
      {"one byte", "12", 0, 0, 0, 0, 0},
      {"three bytes", "12 34 81", 0x1234, 0, 0, 0, 0},
      {"cut in the counts", "12 34 81 80 0001 00", 0x1234, 1, 0, 0, 0},
      {"more questions than bytes", header(5, 0) + std::string(kQuestionABC), 0x1234, 5, 0, 1, 0},
      {"a label past the end", header(1, 0) + "05 61 62", 0x1234, 1, 0, 0, 0},
      {"a name without its end", header(1, 0) + "01 61", 0x1234, 1, 0, 0, 0},
      {"a question cut in its type", header(1, 0) + "01 61 00 00", 0x1234, 1, 0, 0, 0},
      {"more answers than bytes",
       header(1, 9) + std::string(kQuestionABC) + "C0 0C 0001 0001 00000000 0004 01 02 03 04",
       0x1234, 1, 9, 1, 1},
      {"A data past the end",
       header(1, 1) + std::string(kQuestionABC) + "C0 0C 0001 0001 00000000 0004 01", 0x1234, 1, 1,
       1, 0},
      {"TXT data past the end",
       header(1, 1) + std::string(kQuestionABC) + "C0 0C 0010 0001 00000000 0009 03 61 62 63",
       0x1234, 1, 1, 1, 0},
      {"a TXT string past its data",
       header(1, 2) + std::string(kQuestionABC) +
           "C0 0C 0010 0001 00000000 0002 05 61 C0 0C 0001 0001 00000000 0004 01 02 03 04",
       0x1234, 1, 2, 1, 0},
      {"a pointer cut in half", header(1, 0) + "C0", 0x1234, 1, 0, 0, 0},
      {"a pointer to itself", header(1, 0) + "C0 0C 0001 0001", 0x1234, 1, 0, 0, 0},
      {"a pointer forward", header(1, 0) + "C0 0E 0001 0001 00", 0x1234, 1, 0, 0, 0},
      {"a pointer past the end", header(1, 0) + "FF FF 0001 0001", 0x1234, 1, 0, 0, 0},
      // The label at 22 runs into a pointer back to 22: the pointer points backwards, yet it
      // loops; the bound on pointers followed ends it.
      {"a loop of backward pointers",
       header(2, 0) + std::string(kQuestionABC) + "01 78 C0 16 0001 0001", 0x1234, 2, 0, 1, 0},
      {"a loop through long labels",
       header(1, 0) + "3F" + std::string(63 * 2, '7') + "3F" + std::string(63 * 2, '7') + "C0 0C",
       0x1234, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::string out;
    DNSRR rr = parseCapturing(c.message, out);
    EXPECT_EQ(rr.ID, c.id) << c.what;
    EXPECT_EQ(rr.QDCount, c.qd) << c.what;
    EXPECT_EQ(rr.ANCount, c.an) << c.what;
    EXPECT_EQ(rr.Questions.size(), c.questions) << c.what;
    EXPECT_EQ(rr.Answers.size(), c.answers) << c.what;
    // Unlike an unread type, a broken message prints nothing.
    EXPECT_EQ(out, "") << c.what;
  }
}

}  // namespace
}  // namespace zyvra
