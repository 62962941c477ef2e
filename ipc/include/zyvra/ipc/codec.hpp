#pragma once

// Frames: a 4-byte big-endian body length, then the body, compact JSON of one call or reply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zyvra/ipc/error.hpp"
#include "zyvra/ipc/message.hpp"

namespace zyvra::ipc {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxFrameBody = 1024 * 1024;

// Whole frames, header included; fail when a text is not UTF-8 or the body passes the limit.
Result<std::string> encode_call(const Call& call);
Result<std::string> encode_reply(const Reply& reply);

// One body each; fail with BadFrame for anything but the exact shape of a call or a reply.
Result<Call> decode_call(std::string_view body);
Result<Reply> decode_reply(std::string_view body);

// Cuts a byte stream into frame bodies. A length over the limit fails as soon as its header
// is in; a frame cut short is seen by `finish` at the end of the stream.
class FrameReader {
 public:
  void feed(std::string_view bytes);
  // The next whole body, or no value while it is incomplete.
  Result<std::optional<std::string>> next();
  // Part of a frame is buffered.
  bool partial() const { return buffer_.size() > offset_; }
  // At the end of the stream: Closed between frames, Truncated inside one.
  Error finish() const;

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
};

}  // namespace zyvra::ipc
