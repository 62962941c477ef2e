/*
 * Frames calls and replies as several values in a row in one buffer. Each encoder keeps to a
 * single writer, and each decoder to a single reader, because the padding of doubles depends on
 * the position in the whole message. The decoders check the kind of a value after reading it and
 * finish by making sure that nothing is left over.
 */
#include "MethodChannel/standard_method_codec.hpp"

namespace zyvra::method_channel {

namespace {

constexpr std::uint8_t kSuccess = 0;
constexpr std::uint8_t kError = 1;

std::expected<void, CodecError> expectEnd(const MessageReader& reader) {
  if (!reader.atEnd()) return std::unexpected(reader.error("trailing bytes after the envelope"));
  return {};
}

}  // namespace

Bytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  MessageWriter writer;
  writer.writeValue(Value(call.method));
  // Encoding the argument apart and appending it would misplace doubles. After the method "a" (3
  // bytes) a double's tag sits at 3, its padding at 4 to 7 and its content at 8.
  writer.writeValue(call.arguments);
  return writer.take();
}

std::expected<MethodCall, CodecError> StandardMethodCodec::decodeMethodCall(
    std::span<const std::uint8_t> data) {
  MessageReader reader(data);
  auto method = reader.readValue();
  if (!method) return std::unexpected(method.error());
  if (!method->asString()) return std::unexpected(CodecError{"method name is not a text", 0});
  auto arguments = reader.readValue();
  if (!arguments) return std::unexpected(arguments.error());
  if (auto end = expectEnd(reader); !end) return std::unexpected(end.error());
  return MethodCall{*method->asString(), std::move(*arguments)};
}

Bytes StandardMethodCodec::encodeSuccessEnvelope(const Value& result) {
  MessageWriter writer;
  // This byte counts for the alignment too: a double result has its tag at 1 and 6 bytes of
  // padding.
  writer.writeByte(kSuccess);
  writer.writeValue(result);
  return writer.take();
}

Bytes StandardMethodCodec::encodeErrorEnvelope(const MethodError& error) {
  MessageWriter writer;
  writer.writeByte(kError);
  writer.writeValue(Value(error.code));
  // A missing message is written as null, so an error always has three values after its first
  // byte.
  writer.writeValue(error.message ? Value(*error.message) : Value());
  writer.writeValue(error.details);
  return writer.take();
}

std::expected<MethodReply, CodecError> StandardMethodCodec::decodeEnvelope(
    std::span<const std::uint8_t> data) {
  // Must come before the first read, which would refuse an empty buffer as ending early.
  if (data.empty()) return MethodReply(NotImplemented{});
  MessageReader reader(data);
  auto kind = reader.readByte();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == kSuccess) {
    auto value = reader.readValue();
    if (!value) return std::unexpected(value.error());
    if (auto end = expectEnd(reader); !end) return std::unexpected(end.error());
    return MethodReply(std::move(*value));
  }
  if (*kind != kError) {
    return std::unexpected(CodecError{"unknown envelope " + std::to_string(*kind), 0});
  }
  // Noted before the read, so that a value of the wrong kind is reported where it starts, not
  // where it ends.
  const std::size_t codeOffset = reader.offset();
  auto code = reader.readValue();
  if (!code) return std::unexpected(code.error());
  if (!code->asString()) return std::unexpected(CodecError{"error code is not a text", codeOffset});
  const std::size_t messageOffset = reader.offset();
  auto message = reader.readValue();
  if (!message) return std::unexpected(message.error());
  if (!message->isNull() && !message->asString()) {
    return std::unexpected(CodecError{"error message is not a text", messageOffset});
  }
  auto details = reader.readValue();
  if (!details) return std::unexpected(details.error());
  if (auto end = expectEnd(reader); !end) return std::unexpected(end.error());
  MethodError error{*code->asString(), std::nullopt, std::move(*details)};
  // Null leaves the message unset, while an empty text stays a present, empty message.
  if (message->asString()) error.message = *message->asString();
  return MethodReply(std::move(error));
}

}  // namespace zyvra::method_channel
