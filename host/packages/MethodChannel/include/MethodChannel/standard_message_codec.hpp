#pragma once

// The standard message codec, written by hand: one tag byte per value, little-endian numbers,
// sizes in one byte below 254, else 254 and two bytes or 255 and four, doubles aligned to eight
// bytes from the start of the message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "MethodChannel/value.hpp"

namespace zyvra::method_channel {

// Why a message was refused, and where in it.
struct CodecError {
  std::string message;
  std::size_t offset = 0;
};

// Reads values off a buffer that it never reads past; shared by the method codec.
class MessageReader {
 public:
  // Deeper nesting than this is refused, so that a hostile message cannot exhaust the stack.
  static constexpr int kMaxDepth = 64;

  explicit MessageReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::expected<Value, CodecError> readValue() { return readValue(0); }
  std::expected<std::uint8_t, CodecError> readByte();
  bool atEnd() const { return offset_ == data_.size(); }
  std::size_t offset() const { return offset_; }
  CodecError error(std::string message) const { return {std::move(message), offset_}; }

 private:
  std::expected<Value, CodecError> readValue(int depth);
  std::expected<std::size_t, CodecError> readSize();
  std::expected<std::uint64_t, CodecError> readFixed(std::size_t width);
  std::expected<std::span<const std::uint8_t>, CodecError> take(std::size_t count);

  std::span<const std::uint8_t> data_;
  std::size_t offset_ = 0;
};

// Appends values to a buffer; shared by the method codec.
class MessageWriter {
 public:
  // Throws std::length_error for a text, bytes, list or map longer than four-byte sizes hold.
  void writeValue(const Value& value);
  void writeByte(std::uint8_t byte) { buffer_.push_back(byte); }
  Bytes take() { return std::move(buffer_); }

 private:
  void writeSize(std::size_t size);
  void writeFixed(std::uint64_t value, std::size_t width);

  Bytes buffer_;
};

class StandardMessageCodec {
 public:
  static Bytes encodeMessage(const Value& value);
  // One whole value: trailing bytes are refused too.
  static std::expected<Value, CodecError> decodeMessage(std::span<const std::uint8_t> message);
};

}  // namespace zyvra::method_channel
