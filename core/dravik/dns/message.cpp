/*
 * Turns DNS wire bytes into header, question and record structs and back, and renders names,
 * records and messages as text. Decoding moves one cursor forward through the header and then the
 * sections in wire order; pointer jumps inside a name do not drag the cursor along. Names embedded
 * in record data are expanded on the way in, so a record no longer depends on the bytes it came
 * from. Encoding appends to one buffer and shares a table of name suffixes across the whole
 * message, so the stored offsets mean something only for that buffer.
 */
#include "dravik/dns/message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

namespace tarvonic::dns {

namespace {

constexpr std::size_t kHeaderLen = 12;
// A compression pointer has 14 bits for its offset, so this is the furthest byte one can refer to.
constexpr std::size_t kMaxPointerOffset = 0x3fff;

std::unexpected<Error> bad(std::string text) {
  return fail(ErrorKind::InvalidData, std::move(text));
}

const std::string_view kTruncated = "unexpected end of input reached";

// Touches ASCII letters only and ignores the locale, so bytes from 0x80 up compare as they are.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct TypeName {
  std::uint16_t code;
  std::string_view name;
};
// The size must follow the number of rows: surplus rows do not compile, but missing ones would
// leave entries with code 0 and an empty name, which type_name would then match for type 0.
constexpr std::array<TypeName, 30> kTypeNames{{
    {1, "A"},      {2, "NS"},    {3, "MD"},     {4, "MF"},     {5, "CNAME"},  {6, "SOA"},
    {7, "MB"},     {8, "MG"},    {9, "MR"},     {10, "NULL"},  {12, "PTR"},   {13, "HINFO"},
    {14, "MINFO"}, {15, "MX"},   {16, "TXT"},   {28, "AAAA"},  {33, "SRV"},   {35, "NAPTR"},
    {39, "DNAME"}, {41, "OPT"},  {43, "DS"},    {46, "RRSIG"}, {47, "NSEC"},  {48, "DNSKEY"},
    {52, "TLSA"},  {64, "SVCB"}, {65, "HTTPS"}, {251, "IXFR"}, {252, "AXFR"}, {255, "ANY"},
}};

// Field layouts of the types whose data may hold compressed names (RFC 3597, section 4).
enum class Field { Name, U16, U32 };
// The spans refer to static arrays, so callers may keep them. An empty span means the type has no
// layout here, and its data is treated as opaque bytes by both the decoder and rdata_text.
std::span<const Field> compressed_layout(std::uint16_t type) {
  static constexpr Field kName[] = {Field::Name};
  static constexpr Field kTwoNames[] = {Field::Name, Field::Name};
  static constexpr Field kMx[] = {Field::U16, Field::Name};
  static constexpr Field kSoa[] = {Field::Name, Field::Name, Field::U32, Field::U32,
                                   Field::U32,  Field::U32,  Field::U32};
  switch (type) {
    case 2:   // NS
    case 3:   // MD
    case 4:   // MF
    case 5:   // CNAME
    case 7:   // MB
    case 8:   // MG
    case 9:   // MR
    case 12:  // PTR
      return kName;
    case 14:  // MINFO
      return kTwoNames;
    case 15:  // MX
      return kMx;
    case 6:  // SOA
      return kSoa;
    default:
      return {};
  }
}

// High byte first, as the wire wants it: 0x1234 becomes 0x12, 0x34.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}

// The size cast keeps its value because Name::from_labels caps a label at 63 bytes. The root has
// no labels and comes out as the single zero byte.
void put_name_uncompressed(std::vector<std::uint8_t>& out, const Name& name) {
  for (const auto& label : name.labels()) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

// Reads the message bytes with bounds checks at every step.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> wire) : wire_(wire) {}

  std::size_t pos() const { return pos_; }

  Result<std::uint16_t> u16() {
    // Written as a subtraction so nothing can overflow; it relies on pos_ staying at or below the
    // size, which holds because pos_ moves only after a check. A failed read leaves the position
    // alone.
    if (wire_.size() - pos_ < 2) return bad(std::string(kTruncated));
    std::uint16_t v = static_cast<std::uint16_t>((wire_[pos_] << 8) | wire_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  // If the second half is short, the first two bytes have already been consumed. Decoding stops at
  // the first error, so the position is not used again there.
  Result<std::uint32_t> u32() {
    auto hi = u16();
    if (!hi) return fail(hi.error());
    auto lo = u16();
    if (!lo) return fail(lo.error());
    return (std::uint32_t{*hi} << 16) | *lo;
  }

  // A name starting at the current position; the position moves past its in-place bytes, which
  // must end by `limit`. Every pointer must point before the run of labels that holds it, so the
  // offsets visited fall strictly and a loop cannot form.
  Result<Name> name(std::size_t limit) {
    std::vector<std::string> labels;
    std::size_t cur = pos_;
    std::size_t run_start = pos_;
    // Starts at 1 for the closing root byte and then counts the expanded name, not the bytes read
    // in place.
    std::size_t wire_len = 1;
    // Set once, at the first pointer or at the closing zero byte, whichever comes first. Having a
    // value also means that a jump has taken place.
    std::optional<std::size_t> end;
    while (true) {
      // After a jump the labels lie elsewhere in the message, so the caller's limit no longer
      // applies and the whole message is the bound.
      std::size_t bound = end ? wire_.size() : limit;
      if (cur >= bound) return bad(std::string(kTruncated));
      std::uint8_t len = wire_[cur];
      if (len == 0) {
        if (!end) end = cur + 1;
        break;
      }
      // The top two bits choose the kind: 00 is a label length of up to 63, 11 is a pointer, and
      // 01 and 10 are refused.
      switch (len & 0xC0) {
        case 0x00: {
          // The check above guarantees cur < bound, so this subtraction cannot wrap.
          if (bound - cur - 1 < len) return bad(std::string(kTruncated));
          wire_len += std::size_t{len} + 1;
          // Checked before the label is stored, so a chain of pointers cannot build up more than
          // one legal name's worth of labels.
          if (wire_len > kMaxNameWireLen) {
            return bad(fmt::format("name exceeds {} bytes", kMaxNameWireLen));
          }
          labels.emplace_back(reinterpret_cast<const char*>(&wire_[cur + 1]), len);
          cur += std::size_t{len} + 1;
          break;
        }
        case 0xC0: {
          if (bound - cur < 2) return bad(std::string(kTruncated));
          // The low six bits of the first byte are the high part of the offset: C0 0C gives 12, C1
          // 00 gives 256.
          std::size_t target = (std::size_t{len & 0x3fu} << 8) | wire_[cur + 1];
          // Compares with the start of the run, not with the pointer's own place. With a label at
          // 20 and a pointer at 24 back to 20, the target is behind the pointer, yet following it
          // would read the same label forever.
          if (target >= run_start) {
            return bad(fmt::format("label pointer {} does not point backwards", target));
          }
          if (!end) end = cur + 2;
          cur = target;
          run_start = target;
          break;
        }
        default:
          return bad(fmt::format("unsupported label type: {:#04x}", len & 0xC0));
      }
    }
    // The loop is left normally only through the zero byte, which sets `end` if no pointer did, so
    // it holds a value here.
    pos_ = *end;
    // Wire names end at the root, hence fully qualified.
    auto out = Name::from_labels(std::move(labels), true);
    if (!out) return fail(out.error());
    return out;
  }

  Result<Query> query() {
    auto n = name(wire_.size());
    if (!n) return fail(n.error());
    auto type = u16();
    if (!type) return fail(type.error());
    auto cls = u16();
    if (!cls) return fail(cls.error());
    return Query{std::move(*n), static_cast<RecordType>(*type), static_cast<DnsClass>(*cls)};
  }

  Result<Record> record() {
    Record r;
    auto n = name(wire_.size());
    if (!n) return fail(n.error());
    r.name = std::move(*n);
    auto type = u16();
    if (!type) return fail(type.error());
    auto cls = u16();
    if (!cls) return fail(cls.error());
    auto ttl = u32();
    if (!ttl) return fail(ttl.error());
    auto rdlen = u16();
    if (!rdlen) return fail(rdlen.error());
    r.type = static_cast<RecordType>(*type);
    r.dns_class = static_cast<DnsClass>(*cls);
    r.ttl = *ttl;
    // Must come before rd_end is used: rdata slices the message up to rd_end and relies on it
    // lying inside.
    if (wire_.size() - pos_ < *rdlen) return bad(std::string(kTruncated));
    std::size_t rd_end = pos_ + *rdlen;
    auto data = rdata(r.type, r.dns_class, rd_end);
    if (!data) return fail(data.error());
    r.rdata = std::move(*data);
    return r;
  }

 private:
  // Takes the data from pos_ to rd_end and leaves pos_ at rd_end on success. Embedded names are
  // expanded, so the result can be longer than the wire data: an MX of 00 0A C0 0C whose pointer
  // leads to example.com shrinks from nothing but grows from 4 bytes to 15.
  Result<std::vector<std::uint8_t>> rdata(RecordType type, DnsClass cls, std::size_t rd_end) {
    std::size_t len = rd_end - pos_;
    // Only class IN fixes these lengths. In another class the data is kept whatever its length,
    // and a_addr and aaaa_addr then return nothing.
    if (cls == DnsClass::IN &&
        ((type == RecordType::A && len != 4) || (type == RecordType::AAAA && len != 16))) {
      return bad(fmt::format("invalid rdata length {} for {} record", len, type_name(type)));
    }
    auto layout = compressed_layout(static_cast<std::uint16_t>(type));
    if (layout.empty()) {
      std::vector<std::uint8_t> out(wire_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                    wire_.begin() + static_cast<std::ptrdiff_t>(rd_end));
      pos_ = rd_end;
      return out;
    }
    std::vector<std::uint8_t> out;
    for (Field f : layout) {
      switch (f) {
        case Field::Name: {
          // The in-place part must end inside this record's data, while a pointer in it may still
          // lead to earlier parts of the message.
          auto n = name(rd_end);
          if (!n) return fail(n.error());
          put_name_uncompressed(out, *n);
          break;
        }
        case Field::U16: {
          // u16 checks only against the end of the message, so the record's own end is checked
          // here first. That also makes the unchecked dereference below valid.
          if (rd_end - pos_ < 2) return bad(std::string(kTruncated));
          put_u16(out, *u16());
          break;
        }
        case Field::U32: {
          if (rd_end - pos_ < 4) return bad(std::string(kTruncated));
          put_u32(out, *u32());
          break;
        }
      }
    }
    // No field can read past rd_end, so a difference here means bytes were left over after the
    // last field.
    if (pos_ != rd_end) {
      return bad(fmt::format("rdata length mismatch for {} record", type_name(type)));
    }
    return out;
  }

  std::span<const std::uint8_t> wire_;
  std::size_t pos_ = 0;
};

// Writes owner names with compression against the suffixes written so far. Suffixes match byte
// for byte, so a pointer never changes a name's letter case.
class Writer {
 public:
  // Public so that Message::encode can append the header and question fields itself. It must begin
  // with the message's first byte, because suffix offsets are positions in it.
  std::vector<std::uint8_t> out;

  void name(const Name& n) {
    const auto& labels = n.labels();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (auto offset = find(labels, i)) {
        put_u16(out, static_cast<std::uint16_t>(0xC000 | *offset));
        return;
      }
      // Runs before the label is appended, so the offset is that of its length byte. Suffixes that
      // start beyond a pointer's reach are written but not remembered.
      if (out.size() <= kMaxPointerOffset) add(labels, i, static_cast<std::uint16_t>(out.size()));
      out.push_back(static_cast<std::uint8_t>(labels[i].size()));
      out.insert(out.end(), labels[i].begin(), labels[i].end());
    }
    out.push_back(0);
  }

  // The data goes out as stored, and names inside it are not added to the suffix table. The length
  // cast depends on encode having refused data over 65535 bytes.
  void record(const Record& r) {
    name(r.name);
    put_u16(out, static_cast<std::uint16_t>(r.type));
    put_u16(out, static_cast<std::uint16_t>(r.dns_class));
    put_u32(out, r.ttl);
    put_u16(out, static_cast<std::uint16_t>(r.rdata.size()));
    out.insert(out.end(), r.rdata.begin(), r.rdata.end());
  }

 private:
  // A suffix written so far: labels `from` onwards of a name of the message being written, which
  // outlives the writer.
  struct Suffix {
    const std::vector<std::string>* labels;
    std::size_t from;
    std::uint16_t offset;
  };
  // Most messages hold a few names: their suffixes are compared in place, without a key each;
  // past that many they go into a map.
  static constexpr std::size_t kFewSuffixes = 16;

  // The length bytes keep label boundaries in the key: without them "ab","c" and "a","bc" would
  // both give "abc" and share an offset.
  static std::string suffix_key(const std::vector<std::string>& labels, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < labels.size(); ++i) {
      key.push_back(static_cast<char>(labels[i].size()));
      key += labels[i];
    }
    return key;
  }

  std::optional<std::uint16_t> find(const std::vector<std::string>& labels,
                                    std::size_t from) const {
    // Entries live in one container at a time: once the map is in use the short list is empty, so
    // one lookup is enough.
    if (!many_.empty()) {
      auto it = many_.find(suffix_key(labels, from));
      if (it == many_.end()) return std::nullopt;
      return it->second;
    }
    for (const auto& s : few_) {
      // The label counts must match before std::equal runs, since it is given no end for the
      // stored labels and could otherwise run past them.
      if (s.labels->size() - s.from == labels.size() - from &&
          std::equal(labels.begin() + static_cast<std::ptrdiff_t>(from), labels.end(),
                     s.labels->begin() + static_cast<std::ptrdiff_t>(s.from))) {
        return s.offset;
      }
    }
    return std::nullopt;
  }

  // Only for a suffix `find` did not know, so the first place a suffix was written stays its
  // place.
  void add(const std::vector<std::string>& labels, std::size_t from, std::uint16_t offset) {
    // The empty() test matters after the switch: few_ has been cleared by then, and later suffixes
    // would otherwise land in it, where `find` no longer looks.
    if (many_.empty() && few_.size() < kFewSuffixes) {
      few_.push_back({&labels, from, offset});
      return;
    }
    // Reached with entries in few_ once, on the 17th suffix: the 16 stored ones move to the map.
    // On later calls the loop has nothing to do.
    for (const auto& s : few_) many_.emplace(suffix_key(*s.labels, s.from), s.offset);
    few_.clear();
    many_.emplace(suffix_key(labels, from), offset);
  }

  std::vector<Suffix> few_;
  std::unordered_map<std::string, std::uint16_t> many_;
};

// Writes the escapes that Name::from_text reads back. The unsigned type matters: byte 0xFF prints
// as \255 instead of as a negative number, and a space prints as \032.
void append_label_text(std::string& out, const std::string& label) {
  for (unsigned char c : label) {
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x21 || c > 0x7e) {
      out += fmt::format("\\{:03}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Tries an address first, then the field layout, then hex. An A record with data of the wrong size
// therefore falls through to hex, and an MX prints as "10 mail.example.com.".
std::string rdata_text(const Record& r) {
  if (auto a = r.a_addr()) return a->to_string();
  if (auto a = r.aaaa_addr()) return a->to_string();
  auto layout = compressed_layout(static_cast<std::uint16_t>(r.type));
  if (!layout.empty()) {
    // Stored uncompressed and already checked, so a reread cannot fail.
    Reader reader(r.rdata);
    std::string out;
    for (Field f : layout) {
      if (!out.empty()) out.push_back(' ');
      switch (f) {
        case Field::Name: {
          auto n = reader.name(r.rdata.size());
          out += n ? n->to_text() : "?";
          break;
        }
        case Field::U16:
          out += fmt::format("{}", reader.u16().value_or(0));
          break;
        case Field::U32:
          out += fmt::format("{}", reader.u32().value_or(0));
          break;
      }
    }
    return out;
  }
  std::string hex;
  for (std::uint8_t b : r.rdata) hex += fmt::format("{:02x}", b);
  // The generic form for opaque data, length first: bytes 01 ff print as "\# 2 01ff" and empty
  // data as "\# 0" with no trailing space.
  return fmt::format("\\# {}{}{}", r.rdata.size(), hex.empty() ? "" : " ", hex);
}

}  // namespace

std::string type_name(RecordType type) {
  auto code = static_cast<std::uint16_t>(type);
  for (const auto& t : kTypeNames) {
    if (t.code == code) return std::string(t.name);
  }
  return fmt::format("{}", code);
}

std::string class_name(DnsClass cls) {
  // There is no default because a decoded class can be any 16-bit value; those without a name here
  // leave the switch and print as a number, so 2 gives "2".
  switch (cls) {
    case DnsClass::IN:
      return "IN";
    case DnsClass::CH:
      return "CH";
    case DnsClass::HS:
      return "HS";
    case DnsClass::NONE:
      return "NONE";
    case DnsClass::ANY:
      return "ANY";
  }
  return fmt::format("{}", static_cast<std::uint16_t>(cls));
}

Result<Name> Name::from_labels(std::vector<std::string> labels, bool fqdn) {
  std::size_t total = 1;
  for (const auto& label : labels) {
    // An empty label would be written as a zero byte, which ends the name on the wire and would
    // cut off the labels after it.
    if (label.empty()) return bad("empty label in name");
    if (label.size() > kMaxLabelLen) {
      return bad(fmt::format("label exceeds {} bytes: {}", kMaxLabelLen, label.size()));
    }
    // One length byte per label plus the root byte counted at the start: example.com gives 1 + 8 +
    // 4 = 13.
    total += label.size() + 1;
  }
  if (total > kMaxNameWireLen) return bad(fmt::format("name exceeds {} bytes", kMaxNameWireLen));
  Name n;
  n.labels_ = std::move(labels);
  n.fqdn_ = fqdn;
  return n;
}

// Splits on plain dots and decodes escapes as it goes, then leaves the length checks to
// from_labels. For example, a\.b.c has two labels, "a.b" and "c".
Result<Name> Name::from_text(std::string_view text) {
  if (text.empty()) return from_labels({}, false);
  if (text == ".") return from_labels({}, true);
  std::vector<std::string> labels;
  std::string label;
  bool fqdn = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      // Refuses a leading dot and doubled dots, such as ".com" or "a..b".
      if (label.empty()) return bad(fmt::format("empty label in name: {}", text));
      labels.push_back(std::move(label));
      // A moved-from string has an unspecified value, so it is cleared before the next label is
      // collected.
      label.clear();
      // An escaped final dot does not get here, since the escape branch below consumes it as part
      // of the label.
      if (i + 1 == text.size()) fqdn = true;
      continue;
    }
    if (c != '\\') {
      label.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) return bad(fmt::format("unfinished escape in name: {}", text));
    char next = text[i + 1];
    if (next >= '0' && next <= '9') {
      // A numeric escape needs four characters from the backslash on, which makes the three digit
      // reads below stay inside the text.
      if (text.size() - i < 4) return bad(fmt::format("bad escape in name: {}", text));
      int v = 0;
      for (std::size_t k = 1; k <= 3; ++k) {
        char d = text[i + k];
        if (d < '0' || d > '9') return bad(fmt::format("bad escape in name: {}", text));
        v = v * 10 + (d - '0');
      }
      if (v > 255) return bad(fmt::format("bad escape in name: {}", text));
      label.push_back(static_cast<char>(v));
      // Skips the digits; the loop's own increment steps over the backslash.
      i += 3;
    } else {
      label.push_back(next);
      i += 1;
    }
  }
  // Holds the last label when the text has no final dot. After a final dot it is empty and nothing
  // is added.
  if (!label.empty()) labels.push_back(std::move(label));
  return from_labels(std::move(labels), fqdn);
}

std::string Name::to_text() const {
  if (labels_.empty()) return fqdn_ ? "." : "";
  std::string out;
  // Enough when nothing is escaped: "example.com." has 12 characters and a wire length of 13.
  // Escapes can make the string grow further.
  out.reserve(wire_len());
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) out.push_back('.');
    append_label_text(out, labels_[i]);
  }
  if (fqdn_) out.push_back('.');
  return out;
}

// Leaves fqdn_ out, so "Example.COM" and "example.com." share the key "example.com", and the root
// gives an empty key.
std::string Name::folded_key() const {
  std::string out;
  out.reserve(wire_len());
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) out.push_back('.');
    for (char c : labels_[i]) {
      // A dot or backslash inside a label is escaped, so label boundaries stay part of the key.
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(fold(c));
    }
  }
  return out;
}

// Ignores fqdn_ as folded_key does, whereas operator== compares both the flag and the exact letter
// case.
bool Name::eq_ignore_case(const Name& other) const {
  return std::equal(labels_.begin(), labels_.end(), other.labels_.begin(), other.labels_.end(),
                    [](const std::string& a, const std::string& b) {
                      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return fold(x) == fold(y); });
                    });
}

std::size_t Name::wire_len() const {
  std::size_t total = 1;
  for (const auto& label : labels_) total += label.size() + 1;
  return total;
}

std::string Query::debug() const {
  return fmt::format("{} {} {}", name.to_text(), class_name(dns_class), type_name(type));
}

Record Record::a(Name name, std::uint32_t ttl, const boost::asio::ip::address_v4& addr) {
  auto bytes = addr.to_bytes();
  return Record{std::move(name), RecordType::A, DnsClass::IN, ttl, {bytes.begin(), bytes.end()}};
}

Record Record::aaaa(Name name, std::uint32_t ttl, const boost::asio::ip::address_v6& addr) {
  auto bytes = addr.to_bytes();
  return Record{std::move(name), RecordType::AAAA, DnsClass::IN, ttl, {bytes.begin(), bytes.end()}};
}

std::optional<boost::asio::ip::address_v4> Record::a_addr() const {
  // The size test is what lets the copy below fill the four-byte array exactly; rdata is a public
  // field and can hold any length.
  if (type != RecordType::A || dns_class != DnsClass::IN || rdata.size() != 4) return {};
  boost::asio::ip::address_v4::bytes_type b;
  std::copy(rdata.begin(), rdata.end(), b.begin());
  return boost::asio::ip::address_v4(b);
}

std::optional<boost::asio::ip::address_v6> Record::aaaa_addr() const {
  if (type != RecordType::AAAA || dns_class != DnsClass::IN || rdata.size() != 16) return {};
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(rdata.begin(), rdata.end(), b.begin());
  return boost::asio::ip::address_v6(b);
}

std::string Record::debug() const {
  return fmt::format("{} {} {} {} {}", name.to_text(), ttl, class_name(dns_class), type_name(type),
                     rdata_text(*this));
}

std::string debug_records(const std::vector<Record>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ", ";
    out += records[i].debug();
  }
  out += "]";
  return out;
}

Result<Message> Message::decode(std::span<const std::uint8_t> wire) {
  // The header is six 16-bit fields, so this one check covers the unchecked dereferences of u16
  // that follow.
  if (wire.size() < kHeaderLen) return bad(std::string(kTruncated));
  Reader reader(wire);
  Message m;
  m.header.id = *reader.u16();
  std::uint16_t flags = *reader.u16();
  m.header.response = (flags & 0x8000) != 0;
  // The masks pick fixed bits: flags of 0x8180 mean response, recursion desired and recursion
  // available, with opcode and rcode 0.
  m.header.opcode = static_cast<OpCode>((flags >> 11) & 0x0f);
  m.header.authoritative = (flags & 0x0400) != 0;
  m.header.truncated = (flags & 0x0200) != 0;
  m.header.recursion_desired = (flags & 0x0100) != 0;
  m.header.recursion_available = (flags & 0x0080) != 0;
  m.header.z = (flags & 0x0040) != 0;
  m.header.authentic_data = (flags & 0x0020) != 0;
  m.header.checking_disabled = (flags & 0x0010) != 0;
  m.header.rcode = static_cast<ResponseCode>(flags & 0x000f);
  std::uint16_t qd = *reader.u16();
  std::uint16_t an = *reader.u16();
  std::uint16_t ns = *reader.u16();
  std::uint16_t ar = *reader.u16();

  // Every entry takes at least 5 (question) or 11 (record) bytes, so counts that cannot fit are
  // refused before anything is reserved for them.
  std::size_t left = wire.size() - kHeaderLen;
  // Example: 29 bytes leave 17 after the header, enough for one question and one record (16) but
  // not for two records and a question (27). Widening to size_t keeps the products from
  // overflowing.
  if (std::size_t{qd} * 5 + (std::size_t{an} + ns + ar) * 11 > left) {
    return bad(std::string(kTruncated));
  }
  m.queries.reserve(qd);
  for (std::uint16_t i = 0; i < qd; ++i) {
    auto q = reader.query();
    if (!q) return fail(q.error());
    m.queries.push_back(std::move(*q));
  }
  // The pairs carry pointers so that records land in `m` itself, and their order must match the
  // wire: answers, authorities, additionals.
  for (auto [count, section] :
       {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    section->reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
      auto r = reader.record();
      if (!r) return fail(r.error());
      section->push_back(std::move(*r));
    }
  }
  return m;
}

Result<std::vector<std::uint8_t>> Message::encode() const {
  // Done before anything is written, so the 16-bit casts of the counts below cannot drop bits.
  for (std::size_t n : {queries.size(), answers.size(), authorities.size(), additionals.size()}) {
    if (n > 0xffff) return fail(ErrorKind::InvalidInput, "too many entries in a message section");
  }
  // A fresh writer for each message, since its suffix offsets count from the start of its own
  // buffer.
  Writer w;
  w.out.reserve(512);
  put_u16(w.out, header.id);
  std::uint16_t flags = 0;
  if (header.response) flags |= 0x8000;
  // Masked to four bits so that an out-of-range opcode cannot spill into the neighbouring flags.
  flags |= static_cast<std::uint16_t>((static_cast<unsigned>(header.opcode) & 0x0f) << 11);
  if (header.authoritative) flags |= 0x0400;
  if (header.truncated) flags |= 0x0200;
  if (header.recursion_desired) flags |= 0x0100;
  if (header.recursion_available) flags |= 0x0080;
  if (header.z) flags |= 0x0040;
  if (header.authentic_data) flags |= 0x0020;
  if (header.checking_disabled) flags |= 0x0010;
  flags |= static_cast<std::uint16_t>(static_cast<unsigned>(header.rcode) & 0x0f);
  put_u16(w.out, flags);
  put_u16(w.out, static_cast<std::uint16_t>(queries.size()));
  put_u16(w.out, static_cast<std::uint16_t>(answers.size()));
  put_u16(w.out, static_cast<std::uint16_t>(authorities.size()));
  put_u16(w.out, static_cast<std::uint16_t>(additionals.size()));
  for (const auto& q : queries) {
    w.name(q.name);
    put_u16(w.out, static_cast<std::uint16_t>(q.type));
    put_u16(w.out, static_cast<std::uint16_t>(q.dns_class));
  }
  for (const auto* section : {&answers, &authorities, &additionals}) {
    for (const auto& r : *section) {
      if (r.rdata.size() > 0xffff) return fail(ErrorKind::InvalidInput, "record data too long");
      w.record(r);
      // Leaves only the current section's loop. Each later section may still add one record before
      // it stops too, and the check after the loops reports the error.
      if (w.out.size() > kMaxMessageLen) break;
    }
  }
  if (w.out.size() > kMaxMessageLen) {
    return fail(ErrorKind::InvalidInput, fmt::format("message exceeds {} bytes", kMaxMessageLen));
  }
  // `w.out` is a member and not a local variable, so without the move the whole buffer would be
  // copied.
  return std::move(w.out);
}

std::string Message::debug() const {
  const auto& h = header;
  std::string flags;
  // Appends a mnemonic only for a set flag, with a space between them, giving for example "qr rd
  // ra".
  auto flag = [&](bool on, std::string_view name) {
    if (!on) return;
    if (!flags.empty()) flags.push_back(' ');
    flags += name;
  };
  flag(h.response, "qr");
  flag(h.authoritative, "aa");
  flag(h.truncated, "tc");
  flag(h.recursion_desired, "rd");
  flag(h.recursion_available, "ra");
  flag(h.authentic_data, "ad");
  flag(h.checking_disabled, "cd");
  std::string qs = "[";
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (i > 0) qs += ", ";
    qs += queries[i].debug();
  }
  qs += "]";
  return fmt::format(
      "Message {{ id: {}, opcode: {}, rcode: {}, flags: [{}], queries: {}, answers: {}, "
      "authorities: {}, additionals: {} }}",
      h.id, static_cast<unsigned>(h.opcode), static_cast<unsigned>(h.rcode), flags, qs,
      debug_records(answers), debug_records(authorities), debug_records(additionals));
}

}  // namespace tarvonic::dns
