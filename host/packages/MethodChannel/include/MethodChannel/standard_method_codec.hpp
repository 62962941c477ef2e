#pragma once

// Calls and replies on top of the standard message codec. A call is the method name (a text)
// followed by its argument; a reply envelope is 0 and the value, or 1 and the error's code,
// message and details; an empty envelope means the method is not implemented.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "MethodChannel/standard_message_codec.hpp"
#include "MethodChannel/value.hpp"

namespace zyvra::method_channel {

struct MethodCall {
  std::string method;
  Value arguments;

  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

struct MethodError {
  std::string code;
  std::optional<std::string> message;
  Value details;

  friend bool operator==(const MethodError&, const MethodError&) = default;
};

struct NotImplemented {
  friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};

// What a caller gets back: the success value, the error, or word that nobody handles the method.
using MethodReply = std::variant<Value, MethodError, NotImplemented>;

class StandardMethodCodec {
 public:
  static Bytes encodeMethodCall(const MethodCall& call);
  static std::expected<MethodCall, CodecError> decodeMethodCall(std::span<const std::uint8_t> data);

  static Bytes encodeSuccessEnvelope(const Value& result);
  static Bytes encodeErrorEnvelope(const MethodError& error);
  static Bytes encodeNotImplementedEnvelope() { return {}; }
  static std::expected<MethodReply, CodecError> decodeEnvelope(std::span<const std::uint8_t> data);
};

}  // namespace zyvra::method_channel
