/*
 * Encodes and decodes TrojanxParams in the protobuf wire format. Encoding runs one field list,
 * put_all, twice: against a Sizer to learn the length, then against a Writer to produce the bytes.
 * Decoding walks the input with a bounds-checked Reader, and for each field reads the tag, checks
 * its wire type and stores the value. Fields with unknown numbers and enum values outside the
 * known sets are kept as raw bytes and written back at the end. The first malformed field ends the
 * decode with an error, and no partial result is returned.
 */
#include "outbound/trojanx/trojanx_params.hpp"

#include <fmt/format.h>

#include <cassert>
#include <optional>

#include "common/utf8.hpp"

namespace tarvonic::outbound::trojanx {

namespace {

constexpr std::uint32_t kWireVarint = 0;
constexpr std::uint32_t kWireFixed64 = 1;
constexpr std::uint32_t kWireLen = 2;
constexpr std::uint32_t kWireStartGroup = 3;
constexpr std::uint32_t kWireEndGroup = 4;
constexpr std::uint32_t kWireFixed32 = 5;
// Limits the recursion in skip_value, so that input made of nested groups cannot exhaust the
// stack.
constexpr int kMaxNesting = 100;
constexpr std::uint64_t kMaxFieldNumber = (1u << 29) - 1;

// Counts bytes in the sizing pass; writes them in the second.
class Sizer {
 public:
  void byte(std::uint8_t) { ++n_; }
  void bytes(std::span<const std::uint8_t> b) { n_ += b.size(); }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_ = 0;
};

// Offers the same byte and bytes calls as Sizer, which lets the put_ templates serve both passes.
// It holds a reference, so the buffer must outlive it.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void byte(std::uint8_t b) { out_.push_back(b); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

 private:
  Bytes& out_;
};

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One byte per started group of seven bits, and one byte for zero: 127 takes one byte, 128 and 300
// take two. It must agree with put_varint, since map_entry_len relies on it.
std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

template <class Sink>
void put_varint(Sink& s, std::uint64_t v) {
  // Low seven bits first, with the high bit set while more follow: 300 goes out as 0xAC 0x02. The
  // cast to one byte drops the higher bits, which the shift then brings down.
  while (v >= 0x80) {
    s.byte(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  s.byte(static_cast<std::uint8_t>(v));
}

template <class Sink>
void put_tag(Sink& s, std::uint32_t field, std::uint32_t wire) {
  // Field number and wire type share one varint. Field 2 with wire type 2 is 0x12; from field 16
  // on the key needs two bytes, so field 24 with wire type 2 is 194, sent as 0xC2 0x01.
  put_varint(s, (static_cast<std::uint64_t>(field) << 3) | wire);
}

template <class Sink>
void put_len(Sink& s, std::uint32_t field, std::span<const std::uint8_t> b) {
  put_tag(s, field, kWireLen);
  put_varint(s, b.size());
  s.bytes(b);
}

template <class Sink>
void put_string(Sink& s, std::uint32_t field, std::string_view v) {
  // An empty value is left out, as proto3 does for defaults, so a decoder cannot tell it from an
  // absent one.
  if (!v.empty()) put_len(s, field, as_bytes(v));
}

template <class Sink>
void put_bytes(Sink& s, std::uint32_t field, const Bytes& v) {
  if (!v.empty()) put_len(s, field, v);
}

template <class Sink>
void put_uint32(Sink& s, std::uint32_t field, std::uint32_t v) {
  if (v == 0) return;
  put_tag(s, field, kWireVarint);
  put_varint(s, v);
}

// int32 and enums go out sign-extended to 64 bits, as proto3 writes them.
template <class Sink>
void put_int32(Sink& s, std::uint32_t field, std::int32_t v) {
  // A negative value always takes ten bytes: -1 becomes 64 set bits, and each varint byte carries
  // seven of them.
  if (v == 0) return;
  put_tag(s, field, kWireVarint);
  put_varint(s, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

template <class Sink>
void put_repeated(Sink& s, std::uint32_t field, const std::vector<Bytes>& v) {
  // Calls put_len directly, since an empty element must still be written; leaving it out would
  // change the element count.
  for (const auto& e : v) put_len(s, field, e);
}

// Size of one entry's body. The two ones are the key and value tags, a single byte each: key "a"
// with value 300 gives 1 + 1 + 1 + 1 + 2 = 6. Any change to how put_all writes an entry must be
// matched here, or the length prefix will be wrong.
std::size_t map_entry_len(const std::string& key, std::uint32_t value) {
  return 1 + varint_len(key.size()) + key.size() + 1 + varint_len(value);
}

template <class Sink>
void put_all(Sink& s, const TrojanxParams& p) {
  // Fields go out in ascending number order. A new field needs a line here and a case in
  // read_field, and its wire type must be right in expected_wire.
  put_string(s, 1, p.password);
  put_int32(s, 2, static_cast<std::int32_t>(p.command));
  put_int32(s, 3, static_cast<std::int32_t>(p.address_type));
  put_bytes(s, 4, p.address);
  put_uint32(s, 5, p.port);
  put_string(s, 6, p.source_name);
  put_string(s, 7, p.router_name);
  put_string(s, 8, p.field8);
  put_repeated(s, 9, p.field9);
  if (p.field10) {
    put_tag(s, 10, kWireVarint);
    s.byte(1);
  }
  put_uint32(s, 11, p.field11);
  put_string(s, 12, p.client_version);
  put_bytes(s, 13, p.session_uuid);
  put_uint32(s, 14, p.field14);
  put_string(s, 15, p.field15);
  put_uint32(s, 16, p.field16);
  put_uint32(s, 17, p.field17);
  put_uint32(s, 18, p.field18);
  put_uint32(s, 19, p.field19);
  put_int32(s, 20, p.rtt);
  put_repeated(s, 21, p.outbound_addr);
  put_string(s, 22, p.field22);
  put_bytes(s, 23, p.session_id);
  // Map entries always carry both key and value, even at their defaults.
  for (const auto& [key, value] : p.routes) {
    // The length written next covers the entry body only, not this outer tag. std::map iterates in
    // key order, so equal maps give equal bytes.
    put_tag(s, 24, kWireLen);
    put_varint(s, map_entry_len(key, value));
    put_tag(s, 1, kWireLen);
    put_varint(s, key.size());
    s.bytes(as_bytes(key));
    put_tag(s, 2, kWireVarint);
    put_varint(s, value);
  }
  put_bytes(s, 25, p.field25);
  put_bytes(s, 26, p.private_key);
  put_string(s, 27, p.core_version);
  // These bytes already contain their own tags, so they are appended as they are.
  s.bytes(p.unknown_fields);
}

// ---- decoding ----

std::unexpected<Error> bad(std::string what) {
  return fail(ErrorKind::InvalidData, "invalid trojanx params: " + std::move(what));
}

// A cursor over borrowed input. pos_ never passes the end, and the spans it hands out point into
// the input, so they are valid only as long as that is.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool done() const { return pos_ == in_.size(); }
  std::size_t pos() const { return pos_; }
  // The raw bytes from an earlier position up to the cursor; used to keep a field exactly as it
  // arrived.
  std::span<const std::uint8_t> slice(std::size_t from) const {
    return in_.subspan(from, pos_ - from);
  }

  Result<std::uint64_t> varint() {
    std::uint64_t v = 0;
    // Ten groups of seven bits cover 64 bits, and the last group, at shift 63, has room for one
    // bit only. 0xAC 0x02 reads as 44 + (2 << 7) = 300.
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ == in_.size()) return bad("truncated varint");
      const std::uint8_t b = in_[pos_++];
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return bad("varint longer than 10 bytes");
  }

  Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
    // Compares with what remains instead of adding n to pos_, because a length near 2^64 would
    // wrap the sum and pass the check.
    if (n > in_.size() - pos_) return bad("truncated field");
    auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  Result<std::span<const std::uint8_t>> len_delimited() {
    auto n = varint();
    if (!n) return fail(n.error());
    return take(*n);
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

struct Tag {
  std::uint32_t field;
  std::uint32_t wire;
};

Result<Tag> read_tag(Reader& r) {
  auto key = r.varint();
  if (!key) return fail(key.error());
  const std::uint64_t field = *key >> 3;
  const auto wire = static_cast<std::uint32_t>(*key & 7);
  // The range is checked on the 64-bit value; narrowing first could turn an oversized number into
  // a valid one.
  if (field == 0 || field > kMaxFieldNumber) return bad("invalid field number");
  if (wire > kWireFixed32) return bad(fmt::format("invalid wire type {}", wire));
  return Tag{static_cast<std::uint32_t>(field), wire};
}

// Moves the reader past one value whose tag has been read. Groups carry no length, so they are
// walked field by field until the end tag, recursing for whatever they contain.
Result<void> skip_value(Reader& r, Tag tag, int depth) {
  switch (tag.wire) {
    case kWireVarint: {
      auto v = r.varint();
      if (!v) return fail(v.error());
      return {};
    }
    case kWireFixed64: {
      auto v = r.take(8);
      if (!v) return fail(v.error());
      return {};
    }
    case kWireFixed32: {
      auto v = r.take(4);
      if (!v) return fail(v.error());
      return {};
    }
    case kWireLen: {
      auto v = r.len_delimited();
      if (!v) return fail(v.error());
      return {};
    }
    case kWireStartGroup: {
      // Depth counts the enclosing levels. Starting from 0, a hundred nested groups pass and the
      // next one is refused.
      if (depth >= kMaxNesting) return bad("nesting too deep");
      while (true) {
        if (r.done()) return bad("unterminated group");
        auto inner = read_tag(r);
        if (!inner) return fail(inner.error());
        // An end tag closes the innermost open group and must carry that group's field number.
        if (inner->wire == kWireEndGroup) {
          if (inner->field != tag.field) return bad("mismatched end group");
          return {};
        }
        if (auto s = skip_value(r, *inner, depth + 1); !s) return s;
      }
    }
    // The group loop consumes its own end tags, so one that arrives here has no group to close.
    default:
      return bad("unexpected end group");
  }
}

Result<std::string> read_string(Reader& r) {
  auto b = r.len_delimited();
  if (!b) return fail(b.error());
  std::string s(reinterpret_cast<const char*>(b->data()), b->size());
  if (!common::is_utf8(s)) return bad("string is not valid UTF-8");
  return s;
}

Result<Bytes> read_bytes(Reader& r) {
  auto b = r.len_delimited();
  if (!b) return fail(b.error());
  return Bytes(b->begin(), b->end());
}

Result<std::uint32_t> read_uint32(Reader& r) {
  auto v = r.varint();
  if (!v) return fail(v.error());
  // Keeps the low 32 bits, as protobuf parsers do: 0x100000005 reads as 5.
  return static_cast<std::uint32_t>(*v);
}

// An entry is a small message of its own, read with a second Reader limited to its bytes. A
// missing key or value stays empty or 0, and a repeated one overwrites the earlier.
Result<std::pair<std::string, std::uint32_t>> read_map_entry(Reader& outer) {
  auto body = outer.len_delimited();
  if (!body) return fail(body.error());
  Reader r(*body);
  std::pair<std::string, std::uint32_t> entry;
  while (!r.done()) {
    auto tag = read_tag(r);
    if (!tag) return fail(tag.error());
    if (tag->field == 1 || tag->field == 2) {
      const std::uint32_t want = tag->field == 1 ? kWireLen : kWireVarint;
      if (tag->wire != want)
        return bad(fmt::format("wrong wire type for map field {}", tag->field));
      if (tag->field == 1) {
        auto key = read_string(r);
        if (!key) return fail(key.error());
        entry.first = std::move(*key);
      } else {
        auto value = read_uint32(r);
        if (!value) return fail(value.error());
        entry.second = *value;
      }
    } else if (auto s = skip_value(r, *tag, 1); !s) {
      return fail(s.error());
    }
  }
  return entry;
}

// Tests all 64 bits, so 0x100000001 is unknown and not mistaken for Connect. A new enumerator must
// be added here too, or decode will file it under the unknown fields.
bool known_command(std::uint64_t v) { return v == 0 || v == 1 || v == 3 || v == 0x43 || v == 0x7F; }
bool known_address_type(std::uint64_t v) { return v == 0 || v == 1 || v == 3 || v == 4; }

// Wire type each known field must arrive with.
std::optional<std::uint32_t> expected_wire(std::uint32_t field) {
  switch (field) {
    case 2:
    case 3:
    case 5:
    case 10:
    case 11:
    case 14:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
      return kWireVarint;
    default:
      // The remaining known numbers are strings, bytes or maps, all length-delimited. Above 27
      // there is no expectation, so a field of any wire type goes on to be skipped and kept.
      if (field >= 1 && field <= 27) return kWireLen;
      return std::nullopt;
  }
}

template <class T>
Result<void> assign(Result<T> value, T& slot) {
  // A failed read leaves the slot as it was. When a field occurs twice, the later value wins.
  if (!value) return fail(value.error());
  slot = std::move(*value);
  return {};
}

Result<void> append(Result<Bytes> value, std::vector<Bytes>& slot) {
  if (!value) return fail(value.error());
  // Repeated fields collect every occurrence in the order of arrival, where assign would
  // overwrite.
  slot.push_back(std::move(*value));
  return {};
}

// Reads an enum field; a value outside its table goes to the unknown fields.
template <class E>
Result<void> read_enum(Reader& r, std::size_t tag_start, bool (*known)(std::uint64_t), E& slot,
                       Bytes& unknown) {
  auto v = r.varint();
  if (!v) return fail(v.error());
  if (known(*v)) {
    slot = static_cast<E>(static_cast<std::int32_t>(*v));
  } else {
    // The slice starts at the tag, so the kept bytes form a complete field that can be written out
    // again. The slot keeps its earlier value.
    auto raw = r.slice(tag_start);
    unknown.insert(unknown.end(), raw.begin(), raw.end());
  }
  return {};
}

// Reads one value into its slot. The caller must have matched the wire type against expected_wire
// first, since the known cases read without looking at it. tag_start is where the field's tag
// began, needed when the field is kept raw.
Result<void> read_field(Reader& r, Tag tag, std::size_t tag_start, TrojanxParams& p) {
  switch (tag.field) {
    case 1:
      return assign(read_string(r), p.password);
    case 2:
      return read_enum(r, tag_start, known_command, p.command, p.unknown_fields);
    case 3:
      return read_enum(r, tag_start, known_address_type, p.address_type, p.unknown_fields);
    case 4:
      return assign(read_bytes(r), p.address);
    case 5:
      return assign(read_uint32(r), p.port);
    case 6:
      return assign(read_string(r), p.source_name);
    case 7:
      return assign(read_string(r), p.router_name);
    case 8:
      return assign(read_string(r), p.field8);
    case 9:
      return append(read_bytes(r), p.field9);
    case 10: {
      auto v = r.varint();
      if (!v) return fail(v.error());
      p.field10 = *v != 0;
      return {};
    }
    case 11:
      return assign(read_uint32(r), p.field11);
    case 12:
      return assign(read_string(r), p.client_version);
    case 13:
      return assign(read_bytes(r), p.session_uuid);
    case 14:
      return assign(read_uint32(r), p.field14);
    case 15:
      return assign(read_string(r), p.field15);
    case 16:
      return assign(read_uint32(r), p.field16);
    case 17:
      return assign(read_uint32(r), p.field17);
    case 18:
      return assign(read_uint32(r), p.field18);
    case 19:
      return assign(read_uint32(r), p.field19);
    case 20: {
      auto v = r.varint();
      if (!v) return fail(v.error());
      // Taking the low 32 bits undoes the sign extension of put_int32, so a ten-byte -5 comes back
      // as -5.
      p.rtt = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
      return {};
    }
    case 21:
      return append(read_bytes(r), p.outbound_addr);
    case 22:
      return assign(read_string(r), p.field22);
    case 23:
      return assign(read_bytes(r), p.session_id);
    case 24: {
      auto entry = read_map_entry(r);
      if (!entry) return fail(entry.error());
      // For a repeated key the last entry wins.
      p.routes.insert_or_assign(std::move(entry->first), entry->second);
      return {};
    }
    case 25:
      return assign(read_bytes(r), p.field25);
    case 26:
      return assign(read_bytes(r), p.private_key);
    case 27:
      return assign(read_string(r), p.core_version);
    default: {
      // The skip must come first: it moves the cursor to the end of the value, which the slice
      // uses as its end.
      if (auto s = skip_value(r, tag, 0); !s) return s;
      auto raw = r.slice(tag_start);
      p.unknown_fields.insert(p.unknown_fields.end(), raw.begin(), raw.end());
      return {};
    }
  }
}

}  // namespace

std::string_view address_type_name(TrojanxAddressType type) {
  switch (type) {
    case TrojanxAddressType::InvalidType:
      return "InvalidType";
    case TrojanxAddressType::IPv4:
      return "IPv4";
    case TrojanxAddressType::DomainName:
      return "DomainName";
    case TrojanxAddressType::IPv6:
      return "IPv6";
  }
  // Reached when the enum holds a number that matches no enumerator, which a cast can produce.
  return "InvalidType";
}

std::size_t TrojanxParams::encoded_len() const {
  Sizer s;
  put_all(s, *this);
  return s.size();
}

Bytes TrojanxParams::encode() const {
  const std::size_t len = encoded_len();
  Bytes out;
  out.reserve(len);
  Writer w(out);
  put_all(w, *this);
  // Both passes run the same put_all, so a difference means that Sizer and Writer, or
  // map_entry_len and the map loop, have drifted apart.
  assert(out.size() == len);
  return out;
}

// Accepts fields in any order. Empty input is valid and gives the defaults.
Result<TrojanxParams> TrojanxParams::decode(std::span<const std::uint8_t> bytes) {
  TrojanxParams p;
  Reader r(bytes);
  while (!r.done()) {
    const std::size_t tag_start = r.pos();
    auto tag = read_tag(r);
    if (!tag) return fail(tag.error());
    // Checked before the value is read, because a wrong wire type would make read_field misread
    // the bytes that follow.
    if (auto want = expected_wire(tag->field); want && *want != tag->wire) {
      return bad(fmt::format("wrong wire type {} for field {}", tag->wire, tag->field));
    }
    if (auto s = read_field(r, *tag, tag_start, p); !s) return fail(s.error());
  }
  return p;
}

}  // namespace tarvonic::outbound::trojanx
