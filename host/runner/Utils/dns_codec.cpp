/*
 * Converts a DNSRR to message bytes and back. Writing appends big-endian fields and
 * length-prefixed labels to one vector. Reading moves a single Reader through header, questions
 * and answers in wire order, so each helper must leave it exactly behind what it consumed. The
 * first element that cannot be read ends the parse, and the elements completed before it are kept.
 * Authority and additional records are counted from the header but not read.
 */
#include "Utils/dns_codec.hpp"

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace zyvra {

namespace {

// Two bytes of ID, two of flags and four counts of two bytes each.
constexpr std::size_t kHeaderSize = 12;
// With its two top bits set, a length byte starts a pointer; its other 6 bits and the next byte
// form a 14-bit offset.
constexpr std::uint8_t kPointerMark = 0xC0;
// Backward pointers cannot loop, but a chain of them can still be long; bound the work.
constexpr int kMaxPointersPerName = 16;
// Pointers can repeat a long name many times over; a name longer than this breaks the message.
constexpr std::size_t kMaxNameText = 4096;

// High byte first, as the wire format wants: 0x0110 goes out as 01 10.
void putU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Writes "a.bc" as 1 'a' 2 'b' 'c' 0. Empty labels are skipped, since a zero length would end the
// name early; "a..bc." therefore gives the same bytes, and an empty domain gives the single zero
// of the root.
void putName(std::vector<std::uint8_t>& out, std::string_view domain) {
  std::size_t start = 0;
  // At the end of the text start becomes size + 1, which stops the loop; start equal to size is
  // still a valid substr position and yields an empty label.
  while (start <= domain.size()) {
    std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    const std::string_view label = domain.substr(start, dot - start);
    if (!label.empty()) {
      if (label.size() > 255) throw std::length_error("DNS label longer than 255 bytes");
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    start = dot + 1;
  }
  out.push_back(0);
}

// Every read checks the bounds; a failed read leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t position() const { return pos_; }
  // Unchecked on purpose of speed or not, a position past the end is harmless to the checked
  // reads, as has() then returns false.
  void seek(std::size_t pos) { pos_ = pos; }
  // The position is compared first because the unsigned subtraction would wrap to a huge number if
  // it lay past the end.
  bool has(std::size_t count) const { return pos_ <= data_.size() && data_.size() - pos_ >= count; }

  bool u8(std::uint8_t& value) {
    if (!has(1)) return false;
    value = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& value) {
    if (!has(2)) return false;
    value = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& value) {
    if (!has(4)) return false;
    // Each byte is widened before the shift; as a plain int, a top byte of 128 or more would be
    // shifted into the sign bit.
    value = std::uint32_t{data_[pos_]} << 24 | std::uint32_t{data_[pos_ + 1]} << 16 |
            std::uint32_t{data_[pos_ + 2]} << 8 | std::uint32_t{data_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  // Unlike the reads above, this does not check: the caller must have made sure that count bytes
  // remain.
  std::span<const std::uint8_t> bytes(std::size_t count) {
    auto out = data_.subspan(pos_, count);
    pos_ += count;
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Label bytes are read as ASCII; a byte above 127 is kept visible as \DDD, as dig shows it.
void appendLabel(std::string& out, std::span<const std::uint8_t> label) {
  for (std::uint8_t c : label) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('\\');
      // Three decimal digits, padded with zeros by construction: byte 200 becomes \200.
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    }
  }
}

// Labels until a zero byte or a pointer; the pointed-to name completes the name as one more
// element. Moves the reader past the name as it stands; none when the name breaks the layout.
std::optional<std::string> readName(Reader& reader) {
  std::string name;
  // A copy follows the pointers while the caller's reader stays put, so a name that fails leaves
  // the reader at its start.
  Reader cursor = reader;
  bool jumped = false;
  int pointers = 0;
  bool segmentHasLabels = false;
  for (;;) {
    std::uint8_t length = 0;
    if (!cursor.u8(length)) return std::nullopt;
    if (length == 0) break;
    if (length >= kPointerMark) {
      const std::size_t pointerAt = cursor.position() - 1;
      std::uint8_t low = 0;
      if (!cursor.u8(low)) return std::nullopt;
      // C0 0C, for example, gives offset 12, the first byte after the header.
      const std::size_t target = std::size_t{length & 0x3Fu} << 8 | low;
      // The target must lie before the pointer itself. Labels read from there can still lead
      // forward to the same pointer, so the count is what ends such a name.
      if (target >= pointerAt || ++pointers > kMaxPointersPerName) return std::nullopt;
      // Only the first jump sets where the caller continues, right behind the two pointer bytes;
      // later jumps happen elsewhere in the message.
      if (!jumped) reader.seek(cursor.position());
      jumped = true;
      if (segmentHasLabels) name.push_back('.');
      segmentHasLabels = false;
      cursor.seek(target);
      continue;
    }
    if (!cursor.has(length)) return std::nullopt;
    if (segmentHasLabels) name.push_back('.');
    appendLabel(name, cursor.bytes(length));
    segmentHasLabels = true;
    if (name.size() > kMaxNameText) return std::nullopt;
  }
  if (!jumped) reader.seek(cursor.position());
  return name;
}

// Invalid UTF-8 becomes U+FFFD, so the text stays valid and the rest of the record is kept.
std::string decodeUtf8(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    std::size_t extra = 0;
    // The smallest code point allowed for this length, used to reject overlong forms: C0 80
    // decodes to 0, which is below 0x80.
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = lead & 0x07u;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= extra && i + j < bytes.size() && (bytes[i + j] & 0xC0) == 0x80; ++j) {
      cp = cp << 6 | (bytes[i + j] & 0x3Fu);
    }
    // A j not beyond extra means the sequence was cut short. E2 82 41 stops at j = 2, gives one
    // replacement character and goes on at 41, so the "A" survives.
    if (j <= extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += kReplacement;
      i += j;  // the lead and the continuation bytes that belonged to it
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + i), extra + 1);
    i += extra + 1;
  }
  return out;
}

// Needs at least four bytes in b.
std::string dottedQuad(std::span<const std::uint8_t> b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

void reportUnsupported(std::uint16_t type) {
  std::printf("TYPE %u DOES NOT SUPPORT YET\n", static_cast<unsigned>(type));
  std::fflush(stdout);
}

// Reads one answer's data into `record`; false when the data breaks the layout or has a type
// that is not read, which ends the parse.
bool readRecordData(Reader& reader, DNSResource& record) {
  const std::size_t start = reader.position();
  switch (record.Typ) {
    case 1:
      // Another length leaves the switch and ends the parse in the same way as an unread type.
      if (record.RDLength != 4) break;
      if (!reader.has(4)) return false;
      record.RData = dottedQuad(reader.bytes(4));
      return true;
    case 5: {
      // The name's own layout decides where the data ends; RDLength is not consulted.
      auto name = readName(reader);
      if (!name) return false;
      record.RData = std::move(*name);
      return true;
    }
    case 16: {
      if (!reader.has(record.RDLength)) return false;
      const std::size_t end = start + record.RDLength;
      bool first = true;
      // Only the first string is kept, but the others are stepped over so that the reader ends at
      // the next record. Six bytes 02 'h' 'i' 02 'o' 'k' give "hi"; no data at all leaves RData
      // empty.
      while (reader.position() < end) {
        std::uint8_t length = 0;
        reader.u8(length);
        // A string may not run past its own record, even if the message has more bytes.
        if (end - reader.position() < length) return false;
        auto text = reader.bytes(length);
        if (first) record.RData = decodeUtf8(text);
        first = false;
      }
      return true;
    }
    default:
      break;
  }
  reportUnsupported(record.Typ);
  return false;
}

}  // namespace

std::optional<DNSType> dnsTypeFromRaw(std::uint16_t raw) {
  // Raw values 1 to 16 all have an enumerator, so the cast below cannot produce an unnamed one.
  if (raw < 1 || raw > 16) return std::nullopt;
  return static_cast<DNSType>(raw);
}

std::vector<std::uint8_t> DNSRR::serialize() const {
  if (Questions.size() > 0xFFFF) throw std::length_error("more than 65535 DNS questions");
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + Questions.size() * 16);
  putU16(out, ID);
  // QR takes the top bit, Opcode the next four, then AA, TC and RD. A plain query with recursion
  // desired gives 01 here and 00 for the next byte.
  out.push_back(static_cast<std::uint8_t>((QR ? 0x80 : 0) | Opcode << 3 | (AA ? 0x04 : 0) |
                                          (TC ? 0x02 : 0) | (RD ? 0x01 : 0)));
  out.push_back(static_cast<std::uint8_t>((RA ? 0x80 : 0) | Z << 4 | ResponseCode));
  putU16(out, static_cast<std::uint16_t>(Questions.size()));
  putU16(out, ANCount);
  putU16(out, NSCount);
  putU16(out, ARCount);
  for (const auto& question : Questions) {
    putName(out, question.Domain);
    putU16(out, question.Typ);
    putU16(out, question.Class);
  }
  return out;
}

DNSRR DNSRR::deserialize(std::span<const std::uint8_t> data) {
  DNSRR rr;
  Reader reader(data);
  std::uint8_t flags1 = 0;
  std::uint8_t flags2 = 0;
  if (!reader.u16(rr.ID) || !reader.u8(flags1)) return rr;
  rr.QR = flags1 & 0x80;
  rr.Opcode = (flags1 >> 3) & 0x0F;
  rr.AA = flags1 & 0x04;
  rr.TC = flags1 & 0x02;
  rr.RD = flags1 & 0x01;
  if (!reader.u8(flags2)) return rr;
  rr.RA = flags2 & 0x80;
  rr.Z = (flags2 >> 4) & 0x07;
  rr.ResponseCode = flags2 & 0x0F;
  // Returns before the counts are read, so an error response keeps its ID and flags but has zero
  // counts and no questions.
  if (rr.ResponseCode != 0) return rr;
  if (!reader.u16(rr.QDCount) || !reader.u16(rr.ANCount) || !reader.u16(rr.NSCount) ||
      !reader.u16(rr.ARCount)) {
    return rr;
  }
  // The count is only an upper bound: a short message that claims 65535 questions stops at the
  // first failed read.
  for (std::uint16_t i = 0; i < rr.QDCount; ++i) {
    DNSQuestion question;
    auto name = readName(reader);
    if (!name || !reader.u16(question.Typ) || !reader.u16(question.Class)) return rr;
    question.Domain = std::move(*name);
    rr.Questions.push_back(std::move(question));
  }
  for (std::uint16_t i = 0; i < rr.ANCount; ++i) {
    DNSResource record;
    auto name = readName(reader);
    if (!name || !reader.u16(record.Typ) || !reader.u16(record.Class) || !reader.u32(record.TTL) ||
        !reader.u16(record.RDLength)) {
      return rr;
    }
    record.Domain = std::move(*name);
    // The failed record is dropped along with everything behind it; answers already stored stay.
    if (!readRecordData(reader, record)) return rr;
    rr.Answers.push_back(std::move(record));
  }
  return rr;
}

}  // namespace zyvra
