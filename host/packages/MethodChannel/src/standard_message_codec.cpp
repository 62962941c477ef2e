/*
 * Turns values into tagged bytes and back. The reader moves one offset forward through the
 * message, and its reads go through two bounds-checked primitives, so damaged input ends in a
 * CodecError with an offset. The writer mirrors it step by step: tag, then size or padding, then
 * content, with lists and maps recursing. Both count double padding from the start of the buffer,
 * so a message must be written and read by one writer and one reader from its first byte.
 */
#include "MethodChannel/standard_message_codec.hpp"

#include <bit>
#include <limits>
#include <stdexcept>

namespace zyvra::method_channel {

namespace {

// The tags of the standard codec; the typed-array and big-integer tags are not used here.
enum Tag : std::uint8_t {
  kNull = 0,
  // True and false have a tag each, so a boolean has no content after its tag.
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kList = 12,
  kMap = 13,
};

constexpr std::size_t kDoubleAlignment = 8;

}  // namespace

std::expected<std::uint8_t, CodecError> MessageReader::readByte() {
  if (offset_ >= data_.size()) return std::unexpected(error("message ends early"));
  return data_[offset_++];
}

// The one place that skips or hands out several bytes. On failure the offset stays put, so the
// error points to where the missing bytes should begin.
std::expected<std::span<const std::uint8_t>, CodecError> MessageReader::take(std::size_t count) {
  // Compares with what is left instead of adding count to the offset, because that sum could wrap
  // for a huge count. The offset never passes the end, so the subtraction cannot wrap.
  if (count > data_.size() - offset_) {
    return std::unexpected(error("length " + std::to_string(count) + " runs past the message"));
  }
  auto part = data_.subspan(offset_, count);
  offset_ += count;
  return part;
}

std::expected<std::uint64_t, CodecError> MessageReader::readFixed(std::size_t width) {
  auto bytes = take(width);
  if (!bytes) return std::unexpected(bytes.error());
  std::uint64_t value = 0;
  // Lowest byte first: 44, 1 gives 44 + 256 = 300. Each byte is widened to 64 bits before the
  // shift, as a shift of up to 56 would overflow an int.
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{(*bytes)[i]} << (8 * i);
  return value;
}

std::expected<std::size_t, CodecError> MessageReader::readSize() {
  auto first = readByte();
  if (!first) return std::unexpected(first.error());
  // 253 and below are the size itself. 254 and 255 announce a wider one: 254, 44, 1 means 300.
  if (*first < 254) return *first;
  auto wide = readFixed(*first == 254 ? 2 : 4);
  if (!wide) return std::unexpected(wide.error());
  return static_cast<std::size_t>(*wide);
}

std::expected<Value, CodecError> MessageReader::readValue(int depth) {
  // The outermost value has depth 0, so a value inside 64 containers is still read and one inside
  // 65 is refused.
  if (depth > kMaxDepth) return std::unexpected(error("values nested too deep"));
  // Kept because readByte moves on, while an unknown tag should be reported at its own position.
  const std::size_t tagOffset = offset_;
  auto tag = readByte();
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case kNull:
      return Value();
    case kTrue:
      return Value(true);
    case kFalse:
      return Value(false);
    case kInt32: {
      auto raw = readFixed(4);
      if (!raw) return std::unexpected(raw.error());
      // Narrowed to 32 bits first so that the sign survives: four bytes of 255 give -1, not
      // 4294967295.
      return Value(static_cast<std::int32_t>(static_cast<std::uint32_t>(*raw)));
    }
    case kInt64: {
      auto raw = readFixed(8);
      if (!raw) return std::unexpected(raw.error());
      return Value(static_cast<std::int64_t>(*raw));
    }
    case kFloat64: {
      // With the tag at offset 0 the content would start at 1, so 7 bytes are skipped; at offset 8
      // the outer remainder turns 8 into 0. The skipped bytes are not checked.
      const std::size_t pad = (kDoubleAlignment - offset_ % kDoubleAlignment) % kDoubleAlignment;
      if (auto skipped = take(pad); !skipped) return std::unexpected(skipped.error());
      auto raw = readFixed(8);
      if (!raw) return std::unexpected(raw.error());
      return Value(std::bit_cast<double>(*raw));
    }
    case kString:
    case kUint8List: {
      auto size = readSize();
      if (!size) return std::unexpected(size.error());
      auto bytes = take(*size);
      if (!bytes) return std::unexpected(bytes.error());
      // Text and bytes share one layout and differ only in the tag. The text is taken as it comes,
      // without a check of its encoding.
      if (*tag == kString) return Value(std::string(bytes->begin(), bytes->end()));
      return Value(Bytes(bytes->begin(), bytes->end()));
    }
    case kList: {
      auto size = readSize();
      if (!size) return std::unexpected(size.error());
      // Every item takes at least one byte: a larger count cannot be true.
      if (*size > data_.size() - offset_) {
        return std::unexpected(
            error("list of " + std::to_string(*size) + " runs past the message"));
      }
      List list;
      // Reserved only after the check above, so a false count cannot ask for more items than the
      // message has bytes left.
      list.reserve(*size);
      for (std::size_t i = 0; i < *size; ++i) {
        auto item = readValue(depth + 1);
        if (!item) return std::unexpected(item.error());
        list.push_back(std::move(*item));
      }
      return Value(std::move(list));
    }
    case kMap: {
      auto size = readSize();
      if (!size) return std::unexpected(size.error());
      // An entry is two values of at least one byte each, so 5 remaining bytes can hold no more
      // than 2 entries.
      if (*size > (data_.size() - offset_) / 2) {
        return std::unexpected(error("map of " + std::to_string(*size) + " runs past the message"));
      }
      Map map;
      for (std::size_t i = 0; i < *size; ++i) {
        const std::size_t keyOffset = offset_;
        auto key = readValue(depth + 1);
        if (!key) return std::unexpected(key.error());
        if (!key->asString())
          return std::unexpected(CodecError{"map key is not a text", keyOffset});
        auto item = readValue(depth + 1);
        if (!item) return std::unexpected(item.error());
        // A repeated key replaces the earlier value in its old place, so the map may end up with
        // fewer entries than the message announced.
        map.set(*key->asString(), std::move(*item));
      }
      return Value(std::move(map));
    }
    default:
      return std::unexpected(CodecError{"unknown tag " + std::to_string(*tag), tagOffset});
  }
}

void MessageWriter::writeFixed(std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    buffer_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Picks the shortest form: 253 is one byte, 254 becomes 254, 254, 0, and 65536 becomes 255, 0, 0,
// 1, 0. When it throws, the tag is already in the buffer, so that writer's content must not be
// used.
void MessageWriter::writeSize(std::size_t size) {
  if (size < 254) {
    writeByte(static_cast<std::uint8_t>(size));
  } else if (size <= std::numeric_limits<std::uint16_t>::max()) {
    writeByte(254);
    writeFixed(size, 2);
  } else if (size <= std::numeric_limits<std::uint32_t>::max()) {
    writeByte(255);
    writeFixed(size, 4);
  } else {
    throw std::length_error("value too long for the method channel");
  }
}

void MessageWriter::writeValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      writeByte(kNull);
      return;
    case Value::Kind::boolean:
      writeByte(*value.asBool() ? kTrue : kFalse);
      return;
    case Value::Kind::integer: {
      const std::int64_t v = *value.asInt();
      // Small integers take 5 bytes instead of 9; 2147483648 is the first positive one that needs
      // the long form. The reader returns a 64-bit integer for both, so the width is not part of
      // the value.
      if (v >= std::numeric_limits<std::int32_t>::min() &&
          v <= std::numeric_limits<std::int32_t>::max()) {
        writeByte(kInt32);
        writeFixed(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 4);
      } else {
        writeByte(kInt64);
        writeFixed(static_cast<std::uint64_t>(v), 8);
      }
      return;
    }
    case Value::Kind::real:
      // The tag comes before the padding, as the reader needs it to know that padding follows. A
      // double alone in a message takes 1 + 7 + 8 = 16 bytes.
      writeByte(kFloat64);
      while (buffer_.size() % kDoubleAlignment != 0) writeByte(0);
      writeFixed(std::bit_cast<std::uint64_t>(*value.asDouble()), 8);
      return;
    case Value::Kind::text: {
      const auto& text = *value.asString();
      writeByte(kString);
      // The size counts bytes, not characters.
      writeSize(text.size());
      buffer_.insert(buffer_.end(), text.begin(), text.end());
      return;
    }
    case Value::Kind::bytes: {
      const auto& bytes = *value.asBytes();
      writeByte(kUint8List);
      writeSize(bytes.size());
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      return;
    }
    case Value::Kind::list:
      writeByte(kList);
      writeSize(value.asList()->size());
      for (const auto& item : *value.asList()) writeValue(item);
      return;
    case Value::Kind::map:
      writeByte(kMap);
      writeSize(value.asMap()->size());
      for (const auto& [key, item] : value.asMap()->entries()) {
        // Keys are written as full text values with their own tag, which is why the reader has to
        // check their kind.
        writeValue(Value(key));
        writeValue(item);
      }
      return;
  }
}

Bytes StandardMessageCodec::encodeMessage(const Value& value) {
  MessageWriter writer;
  writer.writeValue(value);
  return writer.take();
}

std::expected<Value, CodecError> StandardMessageCodec::decodeMessage(
    std::span<const std::uint8_t> message) {
  MessageReader reader(message);
  auto value = reader.readValue();
  if (!value) return value;
  // Leftover bytes mean that the two sides disagree about the message, so even a well-formed first
  // value is refused.
  if (!reader.atEnd()) return std::unexpected(reader.error("trailing bytes after the value"));
  return value;
}

}  // namespace zyvra::method_channel
